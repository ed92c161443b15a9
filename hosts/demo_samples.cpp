/*
 * Builds the demo's rule set and its sample messages in memory, with no file access and no shared
 * state. Small builders in the unnamed namespace turn plain strings into model conditions, actions
 * and rules, and sampleRules() strings them together in list order. sampleMessages() fills in the
 * sender, subject and ID of each message first and then has messageText() render those same fields
 * into the full mail text. The two halves depend on each other through their wording: a rule fires
 * because a header of a sample contains the text the rule looks for. A change to a subject, sender
 * or List-Id here can therefore change which rule applies, and the end-to-end test repeats several
 * of these texts literally.
 */
#include "hosts/demo_samples.h"

#include <utility>

#include "model/action.h"
#include "model/condition.h"
#include "model/rule.h"

namespace demo {

namespace {

std::string accountURL() { return std::string("maildir://") + kAccountName; }
std::string folderURL(const std::string& folder) { return accountURL() + "/" + folder; }

// The strings are taken by value and moved into the setters, so literals and temporaries are
// handed on without a further copy here. `kind` names what is compared, such as "Sender" or
// "Subject".
std::shared_ptr<QuillsortCondition> textCondition(std::string kind, std::string comparator,
                                                  std::string value) {
  auto condition = std::make_shared<QuillsortCondition>();
  condition->setCondition(std::move(kind));
  condition->setStringComparator(std::move(comparator));
  condition->setStringValue(std::move(value));
  return condition;
}

// Builds on textCondition() with the fixed kind "Header", then adds which header to read. The kind
// alone would not tell the List-Id header from another one.
std::shared_ptr<QuillsortCondition> headerCondition(std::string header, std::string comparator,
                                                    std::string value) {
  auto condition = textCondition("Header", std::move(comparator), std::move(value));
  condition->setHeader(std::move(header));
  return condition;
}

// Sets the kind only. That is enough for "Mark as read" and "Mark as flagged"; the builders below
// start from this and add the parameters their kind needs.
std::shared_ptr<QuillsortAction> action(std::string kind) {
  auto made = std::make_shared<QuillsortAction>();
  made->setAction(std::move(kind));
  return made;
}

// `folder` is a bare name and should be one of kFolders, the folders the sandbox is given. Account
// and folder are both stored as URL texts, and both come from accountURL(), so they cannot name
// different accounts.
std::shared_ptr<QuillsortAction> moveTo(const std::string& folder) {
  auto made = action("Move to folder");
  made->setAccount(accountURL());
  made->setFolder(folderURL(folder));
  return made;
}

// Both display switches are turned on, so the notification carries sender and subject;
// printEffects() shows such an alert as "notify with sender with subject".
std::shared_ptr<QuillsortAction> notification() {
  auto made = action("Display a notification");
  made->setDisplaySender(true);
  made->setDisplaySubject(true);
  return made;
}

std::shared_ptr<QuillsortAction> highlight(std::string colour) {
  auto made = action("Highlight");
  made->setColour(std::move(colour));
  return made;
}

// `path` is the stored path of the command. The only caller passes kSampleCommand.
std::shared_ptr<QuillsortAction> command(std::string path) {
  auto made = action("Run a command");
  made->setCmd(std::move(path));
  return made;
}

// `match` is the text that says how the conditions combine, "All conditions" or "Any condition" in
// this file. Conditions and actions keep the order in which they were listed.
std::shared_ptr<QuillsortRule> rule(std::string name, std::string match,
                                    std::vector<std::shared_ptr<QuillsortCondition>> conditions,
                                    std::vector<std::shared_ptr<QuillsortAction>> actions) {
  auto made = std::make_shared<QuillsortRule>();
  // Enabled is set outright, here and on the whole set in sampleRules(), so the demo does not lean
  // on the model's defaults.
  made->setEnabled(true);
  made->setName(std::move(name));
  made->setMatch(std::move(match));
  // The loops run by reference so that each pointer is moved out of the parameter vector into the
  // rule, leaving the rule as the holder.
  for (auto& condition : conditions) made->conditions()->push_back(std::move(condition));
  for (auto& each : actions) made->actions()->push_back(std::move(each));
  return made;
}

// Headers common to every sample, then the body.
std::string messageText(const SampleMessage& message, const std::string& date,
                        const std::string& extraHeaders, const std::string& body) {
  // Reads only from, subject and messageID of `message`; its text is still empty at this point.
  // The ID is stored bare and gets its angle brackets here. `extraHeaders` must be empty or end in
  // a newline, since otherwise MIME-Version would be glued to its last line. The double newline
  // after the transfer encoding is the blank line that ends the headers, so the body must not
  // supply its own. With 8bit and utf-8 a body may hold UTF-8 text unencoded.
  return "From: " + message.from + "\nTo: Alex Morgan <alex.morgan@northwind.example>\n" +
         "Subject: " + message.subject + "\nDate: " + date + "\nMessage-ID: <" + message.messageID +
         ">\n" + extraHeaders +
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: 8bit\n\n" +
         body;
}

}  // namespace

// Makes a new set on each call, so a caller may change its copy without touching another's.
std::shared_ptr<Quillsort> sampleRules() {
  auto rules = std::make_shared<Quillsort>();
  rules->setEnabled(true);
  const auto add = [&](std::shared_ptr<QuillsortRule> each) {
    rules->rules()->push_back(std::move(each));
  };
  add(rule("Field Notes to Newsletters", "All conditions",
           {headerCondition("List-Id", "contains", "weekly.fieldnotes.example")},
           {moveTo("Newsletters")}));
  // Two actions for one match. Margaret's message also meets the next rule, so it is flagged,
  // announced and logged.
  add(rule("Mail from Margaret", "Any condition",
           {textCondition("Sender", "contains", "margaret.lin@northwind.example")},
           {action("Mark as flagged"), notification()}));
  // The "@" is part of the text, so this looks for the address domain. It covers Margaret and
  // Daniel, which gives two log lines in a full run, while the newsletter, the bookshop and Sam
  // fall outside it.
  add(rule("Log Northwind mail", "Any condition",
           {textCondition("Sender", "contains", "@northwind.example")}, {command(kSampleCommand)}));
  // Either condition is enough. The bookshop's message happens to meet both: its subject holds
  // "receipt" and its sender starts with "orders@". It is marked read as well as moved, which the
  // test sees as flag "S" in Receipts.
  add(rule("Receipts", "Any condition",
           {textCondition("Subject", "contains", "receipt"),
            textCondition("Sender", "contains", "orders@")},
           {action("Mark as read"), moveTo("Receipts")}));
  // The sample subject begins with "Invoice" in capitals while the rule says "invoice", so the
  // match relies on "contains" ignoring case. The same message is also logged by the Northwind
  // rule.
  add(rule("Invoices", "All conditions", {textCondition("Subject", "contains", "invoice")},
           {highlight("FFB000")}));
  return rules;
}

// The vector's order is the delivery order, and the order of the command log follows from it:
// Margaret's line comes before Daniel's. The same `date` text goes into all the messages
// unchanged, so it must already be a valid Date header value.
std::vector<SampleMessage> sampleMessages(const std::string& date) {
  std::vector<SampleMessage> messages;

  // Text starts empty because messageText() needs the other fields of this same object; the
  // assignment below fills it in. The remaining samples follow the same two steps.
  SampleMessage newsletter{"Field Notes <digest@news.fieldnotes.example>",
                           "Field Notes #112: quieter on-call, faster builds, and a reading list",
                           "fn112.7c41e9@news.fieldnotes.example",
                           {}};
  // The only sample with extra headers. Each ends in its own newline, as messageText() requires,
  // and the List-Id line is what the newsletter rule looks for.
  newsletter.text = messageText(
      newsletter, date,
      "List-Id: Field Notes weekly <weekly.fieldnotes.example>\n"
      "List-Unsubscribe: <https://fieldnotes.example/unsubscribe?u=4417>\n"
      "Precedence: list\n",
      "Hello, and welcome to issue 112 of Field Notes.\n"
      "\n"
      "This week we have three stories from teams who changed one habit and noticed the\n"
      "difference within a month.\n"
      "\n"
      "1. A quieter on-call rotation\n"
      "\n"
      "The payments team at a mid-sized retailer cut their night pages by two thirds. They did\n"
      "not buy a new monitoring tool. They went through every alert that had fired in the past\n"
      "quarter and asked one question: did a person have to do something, right then? Most of\n"
      "the answers were no. Those alerts became a morning report instead of a phone call.\n"
      "\n"
      "2. Builds that finish before the coffee does\n"
      "\n"
      "A small mobile team moved their slowest integration tests into a nightly run and kept a\n"
      "fast, focused set for every change. Review times fell, and so did the number of changes\n"
      "that were merged without anyone having waited for the results.\n"
      "\n"
      "3. Writing the decision down\n"
      "\n"
      "One engineering manager asks for a half-page note before any change that takes longer\n"
      "than a week: what we are doing, what we are not doing, and how we will know it worked.\n"
      "She says the notes are rarely read twice, but writing them has ended more than one\n"
      "project before it started, which she counts as the best outcome of all.\n"
      "\n"
      "Reading list\n"
      "\n"
      "- A practical guide to error budgets for teams without a reliability group\n"
      "- Why your dashboards are too big, and what to remove first\n"
      "- Notes from a year of pairing across time zones\n"
      "\n"
      "That is all for this week. If a colleague forwarded this to you, you can subscribe at\n"
      "fieldnotes.example; if you would rather not hear from us, the link to leave is below.\n"
      "\n"
      "The Field Notes team\n");
  // The local is not used after this, so its long text is moved instead of copied.
  messages.push_back(std::move(newsletter));

  SampleMessage boss{"Margaret Lin <margaret.lin@northwind.example>",
                     "Board deck for Thursday: need your Q3 numbers by noon",
                     "d3b1a0f2.5512@mail.northwind.example",
                     {}};
  boss.text = messageText(
      boss, date, "",
      "Hi Alex,\n"
      "\n"
      "The board moved its meeting to Thursday morning, so I am putting the deck together\n"
      "tomorrow instead of on Friday. Could you send me the third-quarter numbers for the\n"
      "support team by noon?\n"
      "\n"
      "What I need:\n"
      "\n"
      "- tickets opened and closed per month, July to September\n"
      "- median time to first reply, and how it compares with the second quarter\n"
      "- the three topics that grew the most, with a sentence on why\n"
      "- head count at the end of September, including the two contractors\n"
      "\n"
      "A rough table is fine; I will tidy it up. If the reply-time figure looks odd because of\n"
      "the migration week in August, say so and leave it in. I would rather explain a bump\n"
      "than have someone find it later.\n"
      "\n"
      "I have blocked 2:00 to 2:30 on Wednesday for us to go through the slides together. If\n"
      "that does not work, grab any free half hour in my calendar.\n"
      "\n"
      "Thanks, and sorry for the short notice.\n"
      "\n"
      "Margaret\n"
      "\n"
      "--\n"
      "Margaret Lin\n"
      "Director of Customer Operations, Northwind\n");
  messages.push_back(std::move(boss));

  SampleMessage receipt{"Harbour Books <orders@harbourbooks.example>",
                        "Your receipt for order HB-48213",
                        "hb48213.r1@harbourbooks.example",
                        {}};
  // The sums add up and should stay so when an item changes: 14.99 + 27.50 + 11.25 = 53.74, and
  // with 3.95 for delivery 57.69.
  receipt.text = messageText(
      receipt, date, "",
      "Thank you for shopping with Harbour Books.\n"
      "\n"
      "Order HB-48213\n"
      "Placed by: Alex Morgan\n"
      "Payment: card ending 4417\n"
      "\n"
      "  1 x  The Working Garden, paperback              14.99\n"
      "  1 x  A Short History of Maps, hardback           27.50\n"
      "  1 x  Field Guide to Coastal Birds, paperback     11.25\n"
      "                                                 ------\n"
      "       Subtotal                                   53.74\n"
      "       Delivery (standard, 3 to 5 working days)    3.95\n"
      "       Total paid                                 57.69\n"
      "\n"
      "Your books will be sent to:\n"
      "\n"
      "  Alex Morgan\n"
      "  14 Quay Street\n"
      "  Port Elling\n"
      "\n"
      "We will write again with a tracking link as soon as the parcel leaves our shop. If you\n"
      "need to change the address, reply to this message within the next two hours and we will\n"
      "do our best to catch it before it is packed.\n"
      "\n"
      "Returns are free within 30 days for books in the condition they arrived in; keep this\n"
      "receipt, or quote the order number, and we will do the rest.\n"
      "\n"
      "Happy reading,\n"
      "Harbour Books\n");
  messages.push_back(std::move(receipt));

  SampleMessage invoice{"Daniel Okafor <daniel.okafor@northwind.example>",
                        "Invoice 2231 from Brightline Printing needs your approval",
                        "9f20c7.daniel@mail.northwind.example",
                        {}};
  invoice.text = messageText(
      invoice, date, "",
      "Hi Alex,\n"
      "\n"
      "Brightline sent their invoice for the trade fair material (attached in the shared\n"
      "folder as brightline-2231.pdf). It needs your approval before finance will pay it.\n"
      "\n"
      "Summary:\n"
      "\n"
      "  Invoice number   2231\n"
      "  Supplier         Brightline Printing\n"
      "  Amount           1,840.00 including tax\n"
      "  Due              in 14 days\n"
      "  Purchase order   PO-7730 (approved in June, up to 2,000.00)\n"
      "\n"
      "I checked it against the order: 500 brochures, 40 posters and the two roll-up banners\n"
      "are all there, and the price per item matches the quote. The only extra is 65.00 for\n"
      "rush delivery, which we asked for when the fair moved forward a week, so I think it is\n"
      "fair to accept it.\n"
      "\n"
      "If you are happy with it, a quick reply saying \"approved\" is enough and I will pass it\n"
      "on to finance today.\n"
      "\n"
      "Cheers,\n"
      "Daniel\n");
  messages.push_back(std::move(invoice));

  // Meets none of the rules: neither the subject nor the sender holds a text they look for. It
  // shows what happens to ordinary mail, which stays unread in the inbox.
  SampleMessage friendly{
      "Sam Rivera <sam.rivera@example.net>", "Hike on Saturday?", "CAF3k2mQ.sam@example.net", {}};
  friendly.text = messageText(
      friendly, date, "",
      "Hey Alex,\n"
      "\n"
      "The forecast for Saturday finally looks dry, so a few of us are thinking of doing the\n"
      "ridge walk above the reservoir. It is about 14 km with one long climb at the start and\n"
      "then mostly level, with a good view over the valley from the top.\n"
      "\n"
      "Plan so far:\n"
      "\n"
      "- meet at the station car park at 8:30\n"
      "- two cars, so we can leave one at the far end and not walk back the same way\n"
      "- lunch at the hut if it is open, sandwiches on the bench if it is not\n"
      "- back in town by about four\n"
      "\n"
      "Priya is bringing her dog, who is friendly but will want your sandwich. Bring boots, the\n"
      "path was muddy last time even after a dry week, and a warm layer for the top.\n"
      "\n"
      "Let me know by Thursday evening if you are in, so I can sort out the cars.\n"
      "\n"
      "Sam\n");
  messages.push_back(std::move(friendly));

  return messages;
}

}  // namespace demo
