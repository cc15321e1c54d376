/*
 * Builds the archive's HTML page as one string, written strictly top to bottom: head, name, study
 * details, points, table of documents, footer. Text from the dataset goes through AppendHtml and a
 * proof's link through AppendUrlPath, while markup and the fixed Russian labels are appended raw.
 * The rows and proofs were worked out beforehand by FindArchiveContents; its rows point into a
 * dataset snapshot, which must stay alive during the call.
 */
#include "httpapi/archive_page.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "base/time_format.h"
#include "portfolio/points.h"

namespace meritbook::httpapi {

namespace {

// AppendHtml appends `text` escaped for HTML text and attribute values; bytes that are not
// UTF-8 become U+FFFD, so the page stays valid whatever the data file holds.
void AppendHtml(std::string& out, std::string_view text) {
  // Going byte by byte is enough: the five characters replaced are ASCII, and no byte of a
  // multi-byte UTF-8 sequence is below 0x80, so a Cyrillic letter is never split.
  for (char c : base::SanitizeUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// AppendUrlPath appends `name` percent-encoded as one path segment: every byte but the
// unreserved ones, so the link works from a file:// page whatever the name holds.
void AppendUrlPath(std::string& out, std::string_view name) {
  // "a b#1.pdf" becomes "a%20b%231.pdf"; a bare "#" would start a fragment and cut the file name
  // short. The result holds no quote or "&", so it can stand in an href without AppendHtml.
  base::AppendPercentEncoded(out, name, [](char c) {
    return base::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

constexpr std::string_view kPageStyle =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,Arial,sans-serif;"
    "margin:2rem auto;max-width:60rem;padding:0 1rem;color:#222;line-height:1.4}"
    "h1{font-size:1.6rem;margin-bottom:.2rem}h2{font-size:1.2rem;margin-top:2rem}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{border:1px solid #ccc;padding:.35rem .5rem;text-align:left;vertical-align:top}"
    "th{background:#f2f2f2}table.info{width:auto}table.info th{font-weight:normal}"
    ".points{font-size:1.1rem}.missing{color:#888}td.desc{white-space:pre-wrap}"
    "footer{margin-top:2rem;color:#888;font-size:.85rem}"
    "@media print{a{color:inherit}}";

// `title` is written unescaped, so pass only fixed text; `value` may be anything.
void AppendInfoRow(std::string& out, std::string_view title, std::string_view value) {
  out += "<tr><th>";
  out += title;
  out += "</th><td>";
  AppendHtml(out, value);
  out += "</td></tr>\n";
}

}  // namespace

std::string RenderArchivePage(const models::DataStore& d, const std::string& vy_id,
                              const ArchiveContents& contents, std::time_t now) {
  const std::vector<ArchiveRow>& docs = contents.rows;
  const models::UserMap& users = d.Users.get();
  const auto user = users.find(vy_id);
  const std::vector<portfolio::StudInfoRow> stud = portfolio::StudInfo(d, vy_id);
  std::string name = user != users.end() ? user->second.VyFio : std::string();
  // Covers both a user missing from the dataset and one with an empty name: for "900001" the
  // heading reads "Пользователь 900001".
  if (name.empty()) name = "Пользователь " + vy_id;
  // A later type with the same id wins, as in the points rule.
  std::unordered_map<int64_t, const models::DocType*> type_of;
  for (const models::DocType& t : d.UserDocTypes.get()) {
    // A deleted type is left out, so it neither replaces a live one with the same id nor gives its
    // name to a document, which then shows a dash.
    if (t.IsDeleted == 0) type_of[t.ID] = &t;
  }

  std::string out =
      "<!DOCTYPE html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n<title>Портфолио: ";
  AppendHtml(out, name);
  out += "</title>\n<style>";
  out += kPageStyle;
  out += "</style>\n</head>\n<body>\n<h1>";
  AppendHtml(out, name);
  out += "</h1>\n<p>Электронное портфолио студента</p>\n";

  out += "<h2>Сведения об обучении</h2>\n";
  if (stud.empty()) {
    out += "<p class=\"missing\">Сведений нет.</p>\n";
  } else {
    // Only the first study row is shown, even when the user has several.
    const portfolio::StudInfoRow& s = stud.front();
    std::string group = s.GtID;
    // The space goes in only between two non-empty parts: "12" and "ИС" give "12 ИС", an empty id
    // gives just "ИС".
    if (!s.GtName.empty()) group += (group.empty() ? "" : " ") + s.GtName;
    out += "<table class=\"info\">\n";
    AppendInfoRow(out, "Уровень образования", s.SelName);
    AppendInfoRow(out, "Форма обучения", s.StudyFormName);
    AppendInfoRow(out, "Факультет", s.FName);
    AppendInfoRow(out, "Курс", s.Kurs);
    AppendInfoRow(out, "Группа", group);
    out += "</table>\n";
  }
  out += "<p class=\"points\">Баллы: <strong>" +
         std::to_string(user != users.end() ? portfolio::PortfolioPoints(d, vy_id) : 0) +
         "</strong></p>\n";

  out += "<h2>Достижения</h2>\n";
  if (docs.empty()) {
    out += "<p class=\"missing\">Достижений нет.</p>\n";
  } else {
    out +=
        "<table class=\"docs\">\n<thead><tr><th>Тип</th><th>Дата</th><th>Название</th>"
        "<th>Описание</th><th>Подтверждающий документ</th></tr></thead>\n<tbody>\n";
    for (const ArchiveRow& row : docs) {
      const models::UserDoc& doc = *row.doc;
      const auto type = type_of.find(doc.Type);
      out += "<tr><td>";
      if (type != type_of.end()) {
        AppendHtml(out, type->second->Name);
      } else {
        out += "<span class=\"missing\">—</span>";
      }
      out += "</td><td>";
      AppendHtml(out, doc.Date);
      out += "</td><td>";
      AppendHtml(out, doc.Name);
      out += "</td><td class=\"desc\">";
      AppendHtml(out, doc.Desc);
      out += "</td><td>";
      // Three cases: an archived proof gets a link, a document without a link gets a dash, and a
      // link whose file was not archived for whatever reason, access included, is marked as not
      // found.
      if (row.proof) {
        const ArchiveProof& proof = contents.proofs[*row.proof];
        out += "<a href=\"";
        out += kArchiveFilesPrefix;
        // The link uses the entry name, not the stored name, because the two differ when a name
        // was made safe or unique. The prefix stays outside the encoding, which would turn its "/"
        // into "%2F".
        AppendUrlPath(out, proof.entry);
        out += "\">";
        AppendHtml(out, proof.entry);
        out += "</a>";
      } else if (doc.LinkURL.empty()) {
        out += "<span class=\"missing\">—</span>";
      } else {
        out += "<span class=\"missing\">";
        AppendHtml(out, base::BaseName(doc.LinkURL));
        out += " (файл не найден)</span>";
      }
      out += "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
  }
  out += "<footer>Сформировано " + base::LocalDate(now) + ".</footer>\n</body>\n</html>\n";
  return out;
}

}  // namespace meritbook::httpapi
