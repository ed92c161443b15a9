#pragma once

// The product identifier that the mail extension and the settings bundle share: it names the
// message centre that answers the relevant-message request, and, followed by "/RulesChanged",
// the system-wide notification posted after the rules file was saved. Stored outside the
// program (other processes use these names), so never change them.

#include <string_view>

namespace product {

inline constexpr std::string_view kProductIdentifier = "org.quillsort.Quillsort";
inline constexpr std::string_view kRulesChangedNotification =
    "org.quillsort.Quillsort/RulesChanged";
// The one message of the message centre; its reply is the relevant message's fields.
inline constexpr std::string_view kFieldsForRelevantMsg = "fieldsForRelevantMsg";

}  // namespace product
