/*
 * Drives the cell customising and clean-up with fake host objects and reads the results back from
 * the cell's subviews and image view. The fixture installs a rule set with three colours in the
 * process-wide driver state and takes it out again after each test. TestCell supplies the message
 * and image view through registered operations, while some tests bring a controller of their own
 * that names the row's messages or raises. The platform generation is chosen by installing an
 * application object, and the last test covers the default operation on the root class.
 */
#include "mail/highlighting.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/driver.h"
#include "model/hex_colour.h"
#include "model/rule_set.h"
#include "platform/application.h"
#include "platform/exception.h"
#include "platform/hook_runtime.h"
#include "platform/paths.h"
#include "platform/view.h"
#include "testing/application_guard.h"
#include "testing/fake_mail_library.h"
#include "testing/log_capture.h"
#include "testing/path_mapping_guard.h"
#include "testing/rule_builders.h"
#include "testing/temp_folder.h"

namespace {

namespace hp = mailhost::hook_points;
using highlighting::kHighlightStripTag;
using platform::HostObject;
using namespace testing_support;

// Stands for the newer or the older platform generation by whether it answers the layout direction
// question. With `false` installed, customiseCell goes on to the flag picture; with `true` it
// skips it.
class GenerationApplication final : public platform::Application {
 public:
  explicit GenerationApplication(bool newer) : m_newer(newer) {}
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return m_newer; }

 private:
  const bool m_newer;
};

// A list cell of the host: a view with an image view, answering `message` and `imageView`.
class TestCell final : public HostObject, public platform::View {
 public:
  // Runs for every cell, so the class is looked up and its operations are added again under the
  // same names each time.
  static std::shared_ptr<TestCell> create() {
    auto& cls = platform::runtime::registerClass("TestMailboxCell");
    // The cast relies on this operation being registered only on the class that TestCell instances
    // are created with.
    cls.addInstanceOperation<hp::MessageGetter>(
        hp::kMessage, [](HostObject& self) { return static_cast<TestCell&>(self).m_message; });
    cls.addInstanceOperation<hp::ImageViewGetter>(hp::kImageView, [](HostObject& self) {
      return static_cast<TestCell&>(self).m_imageView.get();
    });
    // The constructor is private, which std::make_shared could not reach, hence the plain `new`.
    return std::shared_ptr<TestCell>(new TestCell(cls));
  }
  void setMessage(mailhost::MessagePtr message) { m_message = std::move(message); }
  platform::ImageView& imageView() { return *m_imageView; }

 private:
  // The height of 44 is what the expected strip height of 43 is derived from.
  explicit TestCell(const platform::HostClass& cls)
      : HostObject(cls), View({0, 0, 320, 44}), m_imageView(platform::ImageView::create()) {}
  mailhost::MessagePtr m_message;
  std::shared_ptr<platform::ImageView> m_imageView;
};

// Given rules that highlight subjects containing "red" in FF0000 and "blue" then "green" in
// their colours, each test customises a cell and reads back its strips.
class Highlighting : public ::testing::Test {
 protected:
  void SetUp() override {
    m_account = m_library->addAccount("imap://a", "Work");
    setRules(true);
  }
  // The driver state outlives the fixture, so without this the rules would still be in force for
  // the next test.
  void TearDown() override { driverState().setCurrentRules(nullptr); }

  void setRules(bool enabled) {
    auto highlight = [](std::string colour) {
      auto action = actionOf("Highlight");
      action->setColour(std::move(colour));
      return action;
    };
    // None of these rules stops processing, so a subject with two of the words gets two matches,
    // and the later rule's colour wins.
    driverState().setCurrentRules(ruleSetWith(
        {ruleWith("Red", {textCondition("Subject", "contains", "red")}, {highlight("FF0000")}),
         ruleWith("Blue", {textCondition("Subject", "contains", "blue")}, {highlight("0000FF")}),
         ruleWith("Green", {textCondition("Subject", "contains", "green")}, {highlight("00FF00")})},
        enabled));
  }

  std::shared_ptr<FakeMessage> message(std::string subject, std::uint32_t flags = 0) {
    return m_library->addMessage({.account = m_account,
                                  .subject = std::move(subject),
                                  .senders = {"Ann <ann@x.org>"},
                                  .flags = flags});
  }

  // The index path is section 0, row 3. The fixture's controller has no operation for the row's
  // messages, so they come from the cell.
  void customise(TestCell& cell) {
    highlighting::customiseCell(*m_controller, *m_tableView, cell, {0, 3});
  }

  // The strips among the cell's subviews.
  static std::vector<std::shared_ptr<platform::View>> strips(const TestCell& cell) {
    std::vector<std::shared_ptr<platform::View>> found;
    for (const auto& view : cell.subviews()) {
      if (view->tag() == kHighlightStripTag) found.push_back(view);
    }
    return found;
  }

  // Declared before the guard that installs it, because members are initialised in this order.
  std::shared_ptr<FakeMailLibrary> m_library = std::make_shared<FakeMailLibrary>();
  MailLibraryGuard m_installed{m_library};
  // The newer generation is the default here, which keeps the flag picture out of the strip tests.
  ApplicationGuard m_application{std::make_shared<GenerationApplication>(true)};
  std::shared_ptr<FakeMailAccount> m_account;
  std::unique_ptr<HostObject> m_controller =
      std::make_unique<HostObject>(platform::runtime::registerClass("TestMailboxController"));
  std::unique_ptr<HostObject> m_tableView =
      std::make_unique<HostObject>(platform::runtime::registerClass("TestTableView"));
};

TEST_F(Highlighting, StripHasTheColourOfTheLastMatchingRule) {
  struct Case {
    const char* subject;
    std::optional<std::string> colour;
  };
  // "blue then green" matches the second and third rules and must end up as 00FF00. "plain"
  // matches none, so no strip is expected.
  const Case cases[] = {
      {"red alert", "FF0000"}, {"blue then green", "00FF00"}, {"plain", std::nullopt}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.subject);
    auto cell = TestCell::create();
    cell->addSubview(platform::View::create());  // the host's own content
    cell->setMessage(message(testCase.subject));
    customise(*cell);
    const auto found = strips(*cell);
    if (!testCase.colour) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1U);
    // The host's own subview was added first, yet the strip has to be in front of it in the list,
    // which means behind it on screen.
    EXPECT_EQ(cell->subviews().front(), found.front());
    // Width 7 is the strip constant, and 43 is the cell height of 44 less one.
    EXPECT_EQ(found.front()->frame(), (platform::Rect{0, 0, 7, 43}));
    EXPECT_EQ(found.front()->backgroundColor(), QuillsortHexColour::colorWithHex(*testCase.colour));
  }
}

TEST_F(Highlighting, NothingWhenTheRulesAreSwitchedOffOrTheRowHasNoMessage) {
  auto cell = TestCell::create();
  // No message has been set, so the cell answers with null and the row counts as having no
  // messages.
  customise(*cell);
  EXPECT_TRUE(cell->subviews().empty());
  setRules(false);
  // The subject would match the first rule, so only the switched-off rule set can explain the
  // missing strip.
  cell->setMessage(message("red"));
  customise(*cell);
  EXPECT_TRUE(cell->subviews().empty());
}

// One matching message among three is enough, and it gives one strip for the row, not one per
// message.
TEST_F(Highlighting, ConversationRowIsHighlightedWhenAnyOfItsMessagesMatches) {
  const mailhost::MessageList conversation{message("plain"), message("red"), message("plain")};
  auto& cls = platform::runtime::registerClass("TestThreadedController");
  cls.addInstanceOperation<hp::MessagesForRow>(
      hp::kMessagesForRow, [&](HostObject&, std::int64_t row, HostObject&) {
        // Answers only for row 3, so the test also shows that the row from the index path reaches
        // the controller.
        return row == 3 ? conversation : mailhost::MessageList{};
      });
  HostObject controller(cls);
  auto cell = TestCell::create();
  cell->setMessage(message("plain"));  // not used: the controller names the row's messages
  highlighting::customiseCell(controller, *m_tableView, *cell, {0, 3});
  EXPECT_EQ(strips(*cell).size(), 1U);
}

// Puts the host's subview next to the strip and checks that clean-up takes away the strip and the
// picture but keeps the subview. The cell is then used for a message without a match, and no strip
// may be left over from the first one.
TEST_F(Highlighting, ReuseRemovesTheStripAndThePictureOnly) {
  auto cell = TestCell::create();
  const auto own = platform::View::create();
  cell->addSubview(own);
  cell->setMessage(message("red"));
  customise(*cell);
  // Set by hand, since the newer generation installed by the fixture gets no flag picture.
  cell->imageView().setImage(
      std::make_shared<const platform::Image>("x.png", std::vector<std::uint8_t>{}));
  ASSERT_EQ(strips(*cell).size(), 1U);

  highlighting::cleanUpCellForReuse(*cell);
  EXPECT_TRUE(strips(*cell).empty());
  EXPECT_EQ(cell->subviews(), (std::vector<std::shared_ptr<platform::View>>{own}));
  EXPECT_EQ(cell->imageView().image(), nullptr);

  cell->setMessage(message("plain"));
  customise(*cell);
  EXPECT_TRUE(strips(*cell).empty());
}

// The exception raised by the controller must not leave customiseCell; if it did, the test would
// fail before reading the log.
TEST_F(Highlighting, FailureIsLoggedWithTheCell) {
  auto& cls = platform::runtime::registerClass("TestFailingController");
  cls.addInstanceOperation<hp::MessagesForRow>(
      hp::kMessagesForRow, [](HostObject&, std::int64_t, HostObject&) -> mailhost::MessageList {
        throw platform::Exception("NSRangeException", "no such row");
      });
  HostObject controller(cls);
  auto cell = TestCell::create();
  LogCapture log;
  highlighting::customiseCell(controller, *m_tableView, *cell, {0, 3});
  // TestCell has no description of its own, so the line shows its class name in angle brackets,
  // followed by the exception's name and reason.
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("Quillsort: Error while attempting to customise "
                                                  "cell <TestMailboxCell>: NSRangeException: no "
                                                  "such row"));
}

// The flag picture is process-wide and loaded once, so one test walks its whole life: missing
// (tried again later), then found, only on the older generation and only into an empty image
// view.
TEST_F(Highlighting, FlagPictureOnTheOlderGenerationOnly) {
  // The picture's stored path is resolved through this mapping, so it points into the temporary
  // folder. The folder is declared first and therefore outlives the mapping that refers to it.
  TempFolder bundles;
  platform::PathMapping folders = platform::pathMapping();
  folders.preferenceBundles = bundles.path();
  PathMappingGuard mapping(folders);
  // Takes the place of the fixture's newer application for the rest of the test, except where a
  // case below installs its own.
  const ApplicationGuard older(std::make_shared<GenerationApplication>(false));
  auto cell = TestCell::create();
  // The subject matches no rule, so the picture is the only thing that can change on the cell.
  cell->setMessage(message("plain", mailhost::message_flags::kFlagged));

  customise(*cell);
  EXPECT_EQ(cell->imageView().image(), nullptr) << "no picture file yet";

  std::filesystem::create_directories(bundles.path() + "/QuillsortSettings.bundle");
  std::filesystem::copy_file(std::string(QUILLSORT_SOURCE_DIR) + "/settings/resources/Flag.png",
                             bundles.path() + "/QuillsortSettings.bundle/Flag.png");
  // The same cell is tried again: its image view is still empty, and the earlier failed load was
  // not remembered, so the new file is picked up.
  customise(*cell);
  ASSERT_NE(cell->imageView().image(), nullptr);
  // Same object, not just equal content: cells share the one loaded picture.
  EXPECT_EQ(cell->imageView().image(), highlighting::flagPicture());

  struct Case {
    const char* name;
    bool newer;
    std::uint32_t flags;
    bool pictured;
  };
  // The picture needs both the older generation and the flag; the second and third cases each take
  // away one of them.
  const Case cases[] = {{"older, flagged", false, mailhost::message_flags::kFlagged, true},
                        {"older, not flagged", false, 0, false},
                        {"newer, flagged", true, mailhost::message_flags::kFlagged, false}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const ApplicationGuard generation(std::make_shared<GenerationApplication>(testCase.newer));
    // A new cell for each case, because a picture left from an earlier case would hide the result.
    auto other = TestCell::create();
    other->setMessage(message("plain", testCase.flags));
    customise(*other);
    EXPECT_EQ(other->imageView().image() != nullptr, testCase.pictured);
  }

  // Everything else here calls for the flag picture, so only the image already in the view can
  // prevent it, and that image must still be the same object afterwards.
  const auto ownPicture =
      std::make_shared<const platform::Image>("own.png", std::vector<std::uint8_t>{});
  auto showing = TestCell::create();
  showing->imageView().setImage(ownPicture);
  showing->setMessage(message("plain", mailhost::message_flags::kFlagged));
  customise(*showing);
  EXPECT_EQ(showing->imageView().image(), ownPicture);
}

// The operation is added to the root class, so an object of an unrelated, freshly registered class
// has to answer it by inheritance.
TEST(HighlightingDefault, EveryObjectAnswersWillDisplayCell) {
  highlighting::addDefaultWillDisplayCell();
  HostObject object(platform::runtime::registerClass("TestAnyClass"));
  ASSERT_TRUE(object.answers(hp::kWillDisplayCell));
  // In Objective-C type encoding this is a void result, the receiver, the selector and three
  // object arguments: table view, cell and index path.
  EXPECT_EQ(object.hostClass().instanceTypeEncoding(hp::kWillDisplayCell), "v@:@@@");
  // The default does nothing, so there is no result to check; the call only has to come back
  // without raising. The object stands in for the table view and the cell too.
  platform::runtime::call<hp::WillDisplayCell>(object, hp::kWillDisplayCell, object, object,
                                               hp::IndexPath{});
}

}  // namespace
