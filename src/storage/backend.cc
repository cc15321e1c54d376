/*
 * Compares two datasets collection by collection to tell what an update touched, and books a
 * measured save as success or failure.
 */
#include "storage/backend.h"

#include "base/metrics.h"

namespace meritbook::storage {

bool SessionsAloneChanged(const models::DataStore& d, const models::DataStore& base) {
  // Sessions are compared by presence alone: one appearing or vanishing gives false, changed
  // contents do not.
  return d.NextTypeID == base.NextTypeID && d.NextDocID == base.NextDocID &&
         d.NextFaqID == base.NextFaqID && d.UserDocTypes.same(base.UserDocTypes) &&
         d.Users.same(base.Users) && d.UserDocs.same(base.UserDocs) && d.Faqs.same(base.Faqs) &&
         d.Ext.same(base.Ext) && d.Sessions.present() == base.Sessions.present();
}

bool Unchanged(const models::DataStore& d, const models::DataStore& base) {
  return SessionsAloneChanged(d, base) && d.Sessions.same(base.Sessions);
}

SaveMeter::~SaveMeter() {
  // An early return on error lands here too; NotASave sets the flag, so neither counter moves.
  if (!succeeded_) base::ProcessMetrics().save_errors.Add();
}

void SaveMeter::Succeeded() {
  succeeded_ = true;
  base::Metrics& m = base::ProcessMetrics();
  m.saves.Add();
  m.save_seconds.Observe(std::chrono::steady_clock::now() - began_);
}

}  // namespace meritbook::storage
