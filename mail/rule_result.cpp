/*
 * Stores a rule's move and copy destinations unchecked; mailboxes are looked up later, when
 * results are merged.
 */
#include "mail/rule_result.h"

#include <utility>

void QuillsortRuleResult::moveToAccount(std::string account, std::string folder) {
  m_move = QuillsortDestination{std::move(account), std::move(folder)};
}

void QuillsortRuleResult::copyToAccount(std::string account, std::string folder) {
  // Order matters: addResult in QuillsortRuleResults matches copies to its memo by index.
  m_copies.push_back(QuillsortDestination{std::move(account), std::move(folder)});
}
