#include "platform/application.h"

#include <memory>

#include <gtest/gtest.h>

#include "testing/application_guard.h"

namespace {

// The older generation, as a test host installs it.
class OlderApplication final : public platform::Application {
 public:
  [[nodiscard]] bool answersUserInterfaceLayoutDirection() const override { return false; }
};

TEST(Application, DefaultIsTheNewerGeneration) {
  EXPECT_TRUE(platform::application().answersUserInterfaceLayoutDirection());
}

TEST(Application, InstalledApplicationIsUsedAndNullRestoresTheDefault) {
  platform::Application& original = platform::application();
  const auto older = std::make_shared<OlderApplication>();
  auto previous = platform::setApplication(older);
  EXPECT_EQ(previous.get(), &original);
  EXPECT_EQ(&platform::application(), older.get());
  EXPECT_FALSE(platform::application().answersUserInterfaceLayoutDirection());

  EXPECT_EQ(platform::setApplication(nullptr), older);
  EXPECT_EQ(&platform::application(), &original);
  EXPECT_TRUE(platform::application().answersUserInterfaceLayoutDirection());
  platform::setApplication(previous);
}

TEST(Application, GuardInstallsAndRestores) {
  platform::Application& original = platform::application();
  {
    const testing_support::ApplicationGuard guard(std::make_shared<OlderApplication>());
    EXPECT_FALSE(platform::application().answersUserInterfaceLayoutDirection());
  }
  EXPECT_EQ(&platform::application(), &original);
}

}  // namespace
