// json_body.h: reading a JSON object body as the form fields it carries.
//
//   std::optional<FormMap> m = DecodeJsonObject(R"({"login":"u","n":5})");
//   // (*m)["n"] == "5"
#pragma once

#include <optional>
#include <string_view>

#include "http/form.h"

namespace meritbook::http {

// DecodeJsonObject gives the members of a JSON object body, an empty map for the literal
// null, and nullopt for anything else.
std::optional<FormMap> DecodeJsonObject(std::string_view body);

}  // namespace meritbook::http
