#pragma once

// The workload of the rule benchmarks: a realistic stream of messages and rule sets of mixed
// condition and action kinds, made the same way on every run (a fixed pseudo-random sequence).
//
// Rule families:
//   Text   every condition is a text condition ("Subject", "Sender", "Recipient", "Header",
//          "Account") with all eight comparators, one in five negated; what the text-condition
//          figure is measured on.
//   Mixed  as Text, with about one condition in four a read-state, day or time condition.
// Both give one rule in ten disabled, any-mode and all-mode rules, and one to three conditions and
// one or two actions (highlight, flags, copy, move, sound, notification, suppression) per rule.
//
// conditionEvaluations() counts the conditions that the driver evaluates for a batch by walking
// the same short-circuit order on its own, so the benchmark can report evaluations per second.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/conditions.h"
#include "model/kinds.h"
#include "model/rule_set.h"
#include "testing/rule_builders.h"

#include "bench/bench_mail.h"

namespace bench {

enum class RuleFamily { Text, Mixed };

inline constexpr const char* kAccountURL = "imap://ann@mail.example.org";

class Random {
 public:
  explicit Random(std::uint64_t seed) : m_state(seed) {}
  std::size_t below(std::size_t bound) {
    m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>((m_state >> 33) % bound);
  }
  template <typename List>
  const auto& pick(const List& list) {
    return list[below(std::size(list))];
  }

 private:
  std::uint64_t m_state;
};

namespace workload_detail {

inline const std::vector<std::string> kPeople = {"Ann Baker <ann.baker@example.org>",
                                                 "\"Dr. Chen, Wei\" <wei.chen@uni.example.edu>",
                                                 "billing@shop.example.com",
                                                 "Grégoire Lefèvre <gregoire@exemple.fr>",
                                                 "GitHub <noreply@github.example.com>",
                                                 "Boss <the.boss@work.example.com>",
                                                 "Newsletter Team <news@letters.example>",
                                                 "Müller, Jürgen <j.mueller@beispiel.de>",
                                                 "alerts@monitoring.example.net",
                                                 "Kate O'Hara <kate@ohara.example.ie>"};
inline const std::vector<std::string> kSubjects = {
    "Invoice 2024-0117 for your order",
    "Re: Meeting moved to Thursday 10:30",
    "[quillsort/engine] Fix lower-casing of header values (#412)",
    "Your weekly digest: 12 new posts in Gardening",
    "FW: Urgent - server room temperature alert",
    "Lunch?",
    "Rappel : réunion d'équipe à 14h",
    "Build failed: main (3 errors)",
    "Quarterly report Q3 — figures attached",
    "Re: Re: holiday plans for August"};
inline const std::vector<std::string> kListIds = {"Gardening <gardening.lists.example.org>",
                                                  "engine.quillsort.github.example.com",
                                                  "<announce.example.net>"};
inline const std::vector<std::string> kMailers = {"Quill Mail 3.1", "Example Webmail",
                                                  "ExampleMTA 9.4.1"};

inline const std::vector<std::string> kTextWords = {
    "invoice", "meeting",     "digest", "urgent",
    "boss",    "example.org", "github", "report",
    "FAILED",  "re:",         "ann",    "news",
    "réunion", "lunch",       "alert",  "the.boss@work.example.com",
    "mueller", "weekly",      "Q3",     "holiday"};
inline const std::vector<std::string> kHeaderNames = {"List-Id", "X-Mailer", "Reply-To",
                                                      "X-Priority"};
inline const std::vector<std::string> kFolders = {"Archive", "Bills", "Lists", "Work", "Later"};
inline const std::vector<std::string> kColours = {"FF0000", "00FF00", "0000FF", "FFA500"};

}  // namespace workload_detail

// The account with an inbox (mailbox 0) and the folders of the rules' copies and moves.
inline std::shared_ptr<BenchAccount> makeAccount() {
  auto account = std::make_shared<BenchAccount>(kAccountURL);
  account->addMailboxes(workload_detail::kFolders);
  return account;
}

// `count` messages; nine in ten are in the inbox, the others in a folder.
inline mailhost::MessageList makeMessages(const std::shared_ptr<BenchAccount>& account,
                                          std::size_t count, std::uint64_t seed = 1) {
  namespace w = workload_detail;
  Random random(seed);
  mailhost::MessageList messages;
  messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    BenchMessageFields fields;
    fields.account = account;
    fields.mailbox = account->mailboxAt(random.below(10) == 0 ? 1 + random.below(4) : 0);
    fields.subject = random.pick(w::kSubjects);
    const std::string& sender = random.pick(w::kPeople);
    fields.senders = {sender};
    const auto bracket = sender.find(" <");
    fields.senderName = bracket == std::string::npos ? sender : sender.substr(0, bracket);
    fields.to = {"Ann Baker <ann.baker@example.org>"};
    for (std::size_t k = random.below(3); k > 0; --k) fields.to.push_back(random.pick(w::kPeople));
    if (random.below(2) == 0) fields.cc = {random.pick(w::kPeople)};
    fields.headers = {
        {"Return-Path", "<bounce@mail.example.net>"},
        {"Received", "from mx.example.net (mx.example.net [192.0.2.7]) by mail.example.org"},
        {"Date", "Tue, 12 Mar 2024 09:41:07 +0100"},
        {"From", sender},
        {"To", fields.to.front()},
        {"Subject", fields.subject},
        {"Message-ID", "<" + std::to_string(i) + ".bench@mail.example.net>"},
        {"MIME-Version", "1.0"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Mailer", random.pick(w::kMailers)},
    };
    if (random.below(3) == 0) fields.headers.emplace_back("List-Id", random.pick(w::kListIds));
    fields.flags = random.below(3) == 0 ? mailhost::message_flags::kRead : 0;
    fields.libraryID = static_cast<std::uint32_t>(i + 1);
    messages.push_back(std::make_shared<BenchMessage>(std::move(fields)));
  }
  return messages;
}

// A rule set of `ruleCount` rules of `family`, switched on.
inline std::shared_ptr<Quillsort> makeRuleSet(std::size_t ruleCount, RuleFamily family,
                                              std::uint64_t seed = 7) {
  namespace w = workload_detail;
  namespace kind = stored::condition_kind;
  namespace act = stored::action_kind;
  using namespace testing_support;
  Random random(seed);
  const std::vector<std::string> textKinds = {
      std::string(kind::kSubject), std::string(kind::kSender), std::string(kind::kRecipient),
      std::string(kind::kHeader), std::string(kind::kAccount)};

  auto textConditionAt = [&]() -> ConditionPtr {
    const std::string& conditionKind = random.pick(textKinds);
    if (conditionKind == kind::kAccount) {
      return textCondition(conditionKind,
                           std::string(random.pick(stored::comparator::kObjectComparators)),
                           random.below(2) == 0 ? kAccountURL : "imap://other@example.com");
    }
    // Most filters look for something; about one condition in five is a negated comparison.
    namespace c = stored::comparator;
    const std::string_view positive[] = {c::kEquals, c::kContains, c::kBeginsWith, c::kEndsWith};
    const std::string_view negated[] = {c::kDoesNotEqual, c::kDoesNotContain, c::kDoesNotBeginWith,
                                        c::kDoesNotEndWith};
    const std::string comparator(random.below(5) == 0 ? random.pick(negated)
                                                      : random.pick(positive));
    if (conditionKind == kind::kHeader) {
      return headerCondition(random.pick(w::kHeaderNames), comparator, random.pick(w::kTextWords));
    }
    return textCondition(conditionKind, comparator, random.pick(w::kTextWords));
  };
  auto otherConditionAt = [&]() -> ConditionPtr {
    switch (random.below(4)) {
      case 0:
        return conditionOf(std::string(kind::kHasBeenRead));
      case 1:
        return conditionOf(std::string(kind::kHasNotBeenRead));
      case 2:
        return textCondition(std::string(kind::kDay),
                             random.below(2) == 0 ? "equals" : "does not equal",
                             random.below(2) == 0 ? "Mon - Fri" : "Sat - Sun");
      default:
        return timeCondition(std::string(kind::kTimeIsBetween), "09:00", "17:30");
    }
  };
  auto actionAt = [&]() -> ActionPtr {
    switch (random.below(8)) {
      case 0: {
        auto action = actionOf(std::string(act::kHighlight));
        action->setColour(random.pick(w::kColours));
        return action;
      }
      case 1:
        return actionOf(std::string(act::kMarkAsRead));
      case 2:
        return actionOf(std::string(act::kMarkAsFlagged));
      case 3:
        return folderAction(std::string(act::kMoveToFolder), kAccountURL,
                            std::string(kAccountURL) + "/" + random.pick(w::kFolders));
      case 4:
        return folderAction(std::string(act::kCopyToFolder), kAccountURL,
                            std::string(kAccountURL) + "/" + random.pick(w::kFolders));
      case 5: {
        auto action = actionOf(std::string(act::kPlayASound));
        action->setSound("/System/Library/Audio/UISounds/new-mail.caf");
        return action;
      }
      case 6:
        return actionOf(std::string(act::kDisplayANotification));
      default:
        return actionOf(std::string(act::kSuppressNewMailSound));
    }
  };

  std::vector<RulePtr> rules;
  for (std::size_t i = 0; i < ruleCount; ++i) {
    std::vector<ConditionPtr> conditions;
    for (std::size_t k = 1 + random.below(3); k > 0; --k) {
      const bool other = family == RuleFamily::Mixed && random.below(4) == 0;
      conditions.push_back(other ? otherConditionAt() : textConditionAt());
    }
    std::vector<ActionPtr> actions;
    for (std::size_t k = 1 + random.below(2); k > 0; --k) actions.push_back(actionAt());
    auto rule = ruleWith("Rule " + std::to_string(i + 1), std::move(conditions), std::move(actions),
                         random.below(2) == 0 ? std::string(stored::match_mode::kAnyCondition)
                                              : std::string(stored::match_mode::kAllConditions));
    if (random.below(10) == 0) rule->setEnabled(false);
    rules.push_back(std::move(rule));
  }
  return ruleSetWith(std::move(rules));
}

struct EvaluationCount {
  std::size_t all = 0;
  std::size_t text = 0;     // "Subject", "Sender", "Recipient", "Header", "Account".
  std::size_t matches = 0;  // Rules that matched a message.
};

// The conditions the driver evaluates for `messages` in batch mode (inbox messages only), found
// by asking each condition alone in the driver's order and stopping where the driver stops.
inline EvaluationCount conditionEvaluations(const Quillsort& ruleSet,
                                            const mailhost::MessageList& messages) {
  namespace kind = stored::condition_kind;
  EvaluationCount count;
  for (const auto& message : messages) {
    const auto inbox = message->account()->primaryMailboxUid();
    if (!message->mailbox()->isEqual(*inbox)) continue;
    for (const auto& rule : *ruleSet.rules()) {
      if (!rule->enabled()) continue;
      const bool allMode = rule->match() == stored::match_mode::kAllConditions;
      bool answer = true;
      for (const auto& condition : *rule->conditions()) {
        QuillsortRule alone;
        alone.conditions()->push_back(condition);
        answer = ruleMatchesMessage(alone, *message, false);
        ++count.all;
        const auto& k = condition->condition();
        if (k == kind::kSubject || k == kind::kSender || k == kind::kRecipient ||
            k == kind::kHeader || k == kind::kAccount) {
          ++count.text;
        }
        if (answer != allMode) break;
      }
      bool stops = false;
      for (const auto& action : *rule->actions()) {
        stops = stops || action->action() == stored::action_kind::kStopProcessingRules;
      }
      if (answer) ++count.matches;
      if (answer && stops) break;
    }
  }
  return count;
}

}  // namespace bench
