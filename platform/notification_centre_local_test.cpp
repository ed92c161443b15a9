/*
 * Checks delivery order, delivery thread, removal and re-entrant posting on centres local to each
 * test, so no registration or posted name passes from one test to the next.
 */
#include "platform/notification_centre_local.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::LocalNotificationCentre;

TEST(LocalNotificationCentre, PostReachesObserversOfThatNameInOrderOnThePostingThread) {
  LocalNotificationCentre centre;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  auto record = [&](std::string tag) {
    // The tag is captured by value because the parameter ends when record returns, while the two
    // vectors are shared by reference and outlive the posts.
    return [&, tag](std::string_view name) {
      calls.push_back(tag + " " + std::string(name));
      threads.push_back(std::this_thread::get_id());
    };
  };
  const auto first = centre.addObserver("Active", record("first"));
  const auto other = centre.addObserver("Other", record("other"));
  const auto second = centre.addObserver("Active", record("second"));
  EXPECT_EQ(centre.observerCount("Active"), 2u);

  std::thread poster([&] { centre.post("Active"); });
  // Read before the join, because a joined thread object reports the empty id.
  const auto posterId = poster.get_id();
  poster.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"first Active", "second Active"}));
  for (const auto& id : threads) EXPECT_EQ(id, posterId);

  centre.removeObserver(first);
  centre.removeObserver(first);  // Already gone: ignored.
  calls.clear();
  centre.post("Active");
  centre.post("Nobody");
  EXPECT_EQ(calls, (std::vector<std::string>{"second Active"}));
  EXPECT_EQ(centre.postedNames(), (std::vector<std::string>{"Active", "Active", "Nobody"}));
  centre.removeObserver(second);
  centre.removeObserver(other);
  EXPECT_EQ(centre.observerCount("Active"), 0u);
}

// An observer that removes itself and posts again while being called must not deadlock, and is
// called once per post.
TEST(LocalNotificationCentre, ObserverMayRemoveItselfAndPostDuringDelivery) {
  LocalNotificationCentre centre;
  int selfRemoving = 0;
  int echoes = 0;
  // Declared ahead of the handler so that the lambda can capture it by reference; it holds the
  // real id before the first post.
  LocalNotificationCentre::ObserverId id = 0;
  id = centre.addObserver("Active", [&](std::string_view) {
    ++selfRemoving;
    centre.removeObserver(id);
    centre.post("Echo");
  });
  const platform::ScopedObserver echo(centre, "Echo", [&](std::string_view) { ++echoes; });
  centre.post("Active");
  // The first post removed the observer, so this one finds no handler and posts no Echo, which
  // leaves both counters at 1.
  centre.post("Active");
  EXPECT_EQ(selfRemoving, 1);
  EXPECT_EQ(echoes, 1);
  EXPECT_EQ(centre.observerCount("Active"), 0u);
}

}  // namespace
