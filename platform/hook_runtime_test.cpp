/*
 * Exercises the runtime through its public interface: registration, inheritance, hook chains,
 * signature errors, type encodings and concurrent replacement. Most tests register classes under
 * fresh names, install small lambdas as operations, then call them and compare the resulting text
 * or counts. The order of hooks shows in the output, since each one adds its own mark around what
 * the previous implementation returned. Registered classes and their operations outlast the test
 * that made them, so tests stay independent by not sharing class names.
 */
#include "platform/hook_runtime.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/exception.h"

namespace {

using platform::HostClass;
using platform::HostObject;
using platform::InstanceImplementation;
namespace runtime = platform::runtime;
using ::testing::HasSubstr;

// The registry is process-wide and keeps every class, so each test registers classes under
// names of its own, fresh on every run of the test.
std::string freshName(const std::string& base) {
  // One counter serves all base names, so the suffix differs on each call, also when the tests are
  // repeated within one process. It is not synchronised; the tests call this from their main
  // thread only.
  static int runs = 0;
  return base + std::to_string(++runs);
}

// A minimal host object whose text depends on a member, which shows that an operation receives the
// actual object it was called on.
class Greeter : public HostObject {
 public:
  explicit Greeter(const HostClass& cls) : HostObject(cls) {}
  // The host calls its own operation through the registry, so hooks take effect.
  std::string greet(const std::string& whom) {
    // The signature is spelled out because it must match the registered one exactly; deducing it
    // from the argument could give a different type and make the call throw.
    return runtime::call<std::string(const std::string&)>(*this, "greet:", whom);
  }
  std::string prefix = "Hello";
};

// Registers the class and gives it its own "greet:". The result of the add is ignored: for a name
// that already has the operation, the first one would simply stay.
HostClass& registerGreeter(const std::string& name, const HostClass* superclass = nullptr) {
  HostClass& cls = runtime::registerClass(name, superclass);
  cls.addInstanceOperation<std::string(const std::string&)>(
      "greet:", [](HostObject& self, const std::string& whom) {
        // The cast is unchecked, so objects of these classes that receive "greet:" must really be
        // Greeter instances.
        return static_cast<Greeter&>(self).prefix + " " + whom;
      });
  return cls;
}

// Runs the action and returns the reason of the platform exception it must throw, checking the
// exception's name on the way. When nothing is thrown the test is marked failed and an empty
// string returned, so the caller's own text check fails too. Exceptions of other types pass
// through.
std::string platformReason(const std::function<void()>& action) {
  try {
    action();
  } catch (const platform::Exception& exception) {
    EXPECT_EQ(exception.name(), "NSInvalidArgumentException");
    return exception.reason();
  }
  ADD_FAILURE() << "no platform::Exception";
  return {};
}

TEST(HookRuntimeTest, ClassesAreFoundByNameOnceRegistered) {
  const std::string name = freshName("LookUpTestClass");
  EXPECT_EQ(runtime::lookUpClass(name), nullptr);
  HostClass& cls = runtime::registerClass(name);
  EXPECT_EQ(runtime::lookUpClass(name), &cls);
  // No superclass was passed, so the class hangs directly below the root.
  EXPECT_EQ(cls.superclass(), &runtime::rootClass());
  EXPECT_EQ(runtime::lookUpClass(runtime::kRootClassName), &runtime::rootClass());
  // Registering again is harmless; registering under another superclass is a mistake.
  EXPECT_EQ(&runtime::registerClass(name), &cls);
  HostClass& other = runtime::registerClass(freshName("LookUpTestOther"));
  // The name is already held by a class below the root, so asking for it below `other` conflicts
  // and throws instead of moving the class.
  EXPECT_THAT(platformReason([&] { runtime::registerClass(name, &other); }),
              HasSubstr(name + " is already registered"));
  EXPECT_THAT(platformReason([] { runtime::registerClass(""); }), HasSubstr("needs a name"));
}

TEST(HookRuntimeTest, ReplacementsChainAndTheHostSeesThem) {
  HostClass& cls = registerGreeter(freshName("ChainTestGreeter"));
  Greeter greeter(cls);
  ASSERT_EQ(greeter.greet("Ann"), "Hello Ann");

  using Sig = std::string(const std::string&);
  // Each round wraps what the class answered before it. After the second round a call enters
  // "second", which calls "first", which calls the host: "Hello Ann", then " (first)", then "
  // (second)" is appended on the way back.
  for (const char* tag : {"first", "second"}) {
    ASSERT_TRUE(
        cls.replaceInstanceOperation<Sig>("greet:", [tag](InstanceImplementation<Sig> previous) {
          return [tag, previous](HostObject& self, const std::string& whom) {
            return previous(self, whom) + " (" + tag + ")";
          };
        }));
  }
  // The latest hook runs first and reaches the host's own implementation through the chain.
  EXPECT_EQ(greeter.greet("Ann"), "Hello Ann (first) (second)");
  // Hooks belong to the class and not to an object, so a Greeter created after the hooking gets
  // them as well.
  EXPECT_EQ(Greeter(cls).greet("Bo"), "Hello Bo (first) (second)");
}

TEST(HookRuntimeTest, OperationsFollowInheritance) {
  // Given a root-level operation and a subclass chain, expect every class to answer it, and a
  // replacement on a subclass to affect only that subclass and its descendants.
  HostClass& root = runtime::rootClass();
  // The root is shared by the whole process, so this operation remains after the test. If the test
  // is repeated, the add returns false and the earlier operation still answers 1.
  root.addInstanceOperation<int()>("inheritanceTestNumber", [](HostObject&) { return 1; });
  HostClass& base = registerGreeter(freshName("InheritanceBase"));
  HostClass& derived = runtime::registerClass(freshName("InheritanceDerived"), &base);
  HostClass& leaf = runtime::registerClass(freshName("InheritanceLeaf"), &derived);
  EXPECT_TRUE(leaf.isSubclassOf(base));
  EXPECT_FALSE(base.isSubclassOf(leaf));

  Greeter baseObject(base);
  Greeter leafObject(leaf);
  EXPECT_TRUE(leafObject.answers("inheritanceTestNumber"));
  EXPECT_EQ(runtime::call<int()>(leafObject, "inheritanceTestNumber"), 1);
  EXPECT_EQ(leafObject.greet("Cy"), "Hello Cy");

  using Sig = std::string(const std::string&);
  // `derived` has no "greet:" of its own, so the hook is stored on it and `previous` is a
  // forwarder to `base`. The table of `base` is untouched, while `leaf` finds the hook on its way
  // up.
  ASSERT_TRUE(derived.replaceInstanceOperation<Sig>("greet:", [](auto previous) {
    return [previous](HostObject& self, const std::string& whom) {
      return "[" + previous(self, whom) + "]";
    };
  }));
  EXPECT_EQ(baseObject.greet("Cy"), "Hello Cy");
  EXPECT_EQ(leafObject.greet("Cy"), "[Hello Cy]");

  // The inherited previous implementation is looked up at call time, so a later hook on the
  // superclass is seen through the subclass's hook.
  ASSERT_TRUE(base.replaceInstanceOperation<Sig>("greet:", [](auto previous) {
    return [previous](HostObject& self, const std::string& whom) {
      return previous(self, whom) + "!";
    };
  }));
  EXPECT_EQ(baseObject.greet("Cy"), "Hello Cy!");
  // The call finds the hook on `derived`, whose forwarder now reaches the new hook on `base`. That
  // one returns "Hello Cy!", and the brackets are put around it last.
  EXPECT_EQ(leafObject.greet("Cy"), "[Hello Cy!]");
}

TEST(HookRuntimeTest, AskingUnderTheWrongSignatureIsAClearError) {
  HostClass& cls = registerGreeter(freshName("SignatureTestGreeter"));
  Greeter greeter(cls);
  bool madeReplacement = false;
  const struct {
    const char* name;
    std::function<void()> action;
  } cases[] = {
      {"call", [&] { runtime::call<int(int)>(greeter, "greet:", 1); }},
      {"lookup", [&] { (void)cls.instanceOperation<std::string(std::string)>("greet:"); }},
      {"replace",
       [&] {
         // The signature is checked before the maker runs, so the flag must stay false and the
         // installed operation must stay as it was.
         cls.replaceInstanceOperation<void()>("greet:", [&](auto previous) {
           madeReplacement = true;
           return previous;
         });
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string reason = platformReason(testCase.action);
    EXPECT_THAT(reason, HasSubstr("-[" + cls.name() + " greet:] has signature"));
    // This text appears only in a demangled name, so it also proves that readable types are
    // reported. The spelling is that of libstdc++.
    EXPECT_THAT(reason, HasSubstr("std::__cxx11::basic_string"));
  }
  EXPECT_FALSE(madeReplacement);
  EXPECT_EQ(greeter.greet("Di"), "Hello Di");
}

TEST(HookRuntimeTest, SelectorsNotAnsweredAreReportedNotInstalled) {
  HostClass& cls = registerGreeter(freshName("MissingTestGreeter"));
  Greeter greeter(cls);
  EXPECT_FALSE(cls.instancesAnswer("greet:loudly:"));
  // "greet:" exists as an instance operation only, so asking for a class operation of that name
  // finds nothing.
  EXPECT_FALSE(cls.answersClassSelector("greet:"));
  // An unanswered selector gives an empty function, which tests as false. With no operation found
  // there is no signature to compare, so void() does not throw here.
  EXPECT_FALSE(cls.instanceOperation<void()>("greet:loudly:"));
  EXPECT_EQ(cls.instanceTypeEncoding("greet:loudly:"), std::nullopt);

  bool madeReplacement = false;
  EXPECT_FALSE(cls.replaceInstanceOperation<void()>("greet:loudly:", [&](auto previous) {
    madeReplacement = true;
    return previous;
  }));
  EXPECT_FALSE(madeReplacement);
  EXPECT_FALSE(cls.instancesAnswer("greet:loudly:"));
  EXPECT_THAT(platformReason([&] { runtime::call<void()>(greeter, "greet:loudly:"); }),
              HasSubstr("-[" + cls.name() + " greet:loudly:]: instances do not answer"));
  EXPECT_THAT(platformReason([&] { cls.callClass<void()>("greet:"); }),
              HasSubstr("+[" + cls.name() + " greet:]: class does not answer"));
}

TEST(HookRuntimeTest, AddedOperationsKeepTheirTypeSignature) {
  HostClass& base = registerGreeter(freshName("AddTestBase"));
  HostClass& derived = runtime::registerClass(freshName("AddTestDerived"), &base);
  Greeter object(derived);

  using Sig = void(const std::string&, const std::string&);
  std::vector<std::string> seen;
  // The lambda refers to the local vector but stays installed after the test, so it may be called
  // only while the test runs. The fresh class name keeps other tests from reaching it.
  ASSERT_TRUE(derived.addInstanceOperation<Sig>(
      "application:didReceiveLocalNotification:",
      [&](HostObject&, const std::string& a, const std::string& b) { seen.push_back(a + b); },
      "v@:@@"));
  EXPECT_EQ(derived.instanceTypeEncoding("application:didReceiveLocalNotification:"), "v@:@@");
  runtime::call<Sig>(object, "application:didReceiveLocalNotification:", "x", "y");
  EXPECT_EQ(seen, std::vector<std::string>{"xy"});

  // A class's own operation is not added over; an inherited one is overridden.
  EXPECT_FALSE(derived.addInstanceOperation<Sig>("application:didReceiveLocalNotification:",
                                                 [](HostObject&, auto&, auto&) {}));
  // The add succeeds although `base` answers "greet:", since only the table of `derived` counts.
  // Its signature must stay the same because Greeter::greet asks for exactly that one.
  EXPECT_TRUE(derived.addInstanceOperation<std::string(const std::string&)>(
      "greet:", [](HostObject&, const std::string& whom) { return "Hi " + whom; }, "@@:@"));
  EXPECT_EQ(object.greet("Ed"), "Hi Ed");
  EXPECT_EQ(Greeter(base).greet("Ed"), "Hello Ed");

  // Replacing keeps the signature text of the operation it replaces.
  ASSERT_TRUE(derived.replaceInstanceOperation<Sig>("application:didReceiveLocalNotification:",
                                                    [](auto previous) { return previous; }));
  // The replacement was given no encoding, so "v@:@@" can only have been carried over from the
  // operation it replaced.
  EXPECT_EQ(derived.instanceTypeEncoding("application:didReceiveLocalNotification:"), "v@:@@");
}

TEST(HookRuntimeTest, ClassOperationsAreReplacedAndInherited) {
  HostClass& base = runtime::registerClass(freshName("ClassOpBase"));
  HostClass& derived = runtime::registerClass(freshName("ClassOpDerived"), &base);
  int played = 0;
  // The class operation takes no object, so the effect is counted through a captured local.
  base.addClassOperation<void()>("playNewMailSound", [&] { ++played; });
  EXPECT_TRUE(derived.answersClassSelector("playNewMailSound"));
  EXPECT_FALSE(derived.instancesAnswer("playNewMailSound"));

  int hooked = 0;
  // The class operation is only inherited, so `previous` calls it on `base` through callClass and
  // the hook is stored on `derived` alone.
  ASSERT_TRUE(derived.replaceClassOperation<void()>("playNewMailSound", [&](auto previous) {
    return [&hooked, previous] {
      ++hooked;
      previous();
    };
  }));
  derived.callClass<void()>("playNewMailSound");
  base.callClass<void()>("playNewMailSound");
  // The call on `derived` raises both counters to 1. The call on `base` bypasses the hook and
  // raises only `played`, to 2.
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(played, 2);
  ASSERT_TRUE(derived.classOperation<void()>("playNewMailSound"));
}

TEST(HookRuntimeTest, ConcurrentReplacementsAreNeverLost) {
  // Given two threads hooking the same operation while a third calls it, expect every hook to
  // end up in the chain and every call to see a complete chain of some length.
  HostClass& cls = runtime::registerClass(freshName("ConcurrentTestClass"));
  cls.addInstanceOperation<int()>("count", [](HostObject&) { return 0; });
  // A plain HostObject is enough here, because the operation does not use any member of the
  // object.
  HostObject object(cls);
  constexpr int kHooksPerThread = 200;
  const auto hook = [&] {
    for (int i = 0; i < kHooksPerThread; ++i) {
      // The maker may run again when the other thread gets in first, so it only builds a closure
      // and counts nothing itself. Each stored hook adds exactly 1 to the result, which makes the
      // final value the length of the chain.
      cls.replaceInstanceOperation<int()>("count", [](InstanceImplementation<int()> previous) {
        return [previous](HostObject& self) { return previous(self) + 1; };
      });
    }
  };
  std::atomic<bool> done = false;
  std::atomic<int> lastSeen = 0;
  std::thread caller([&] {
    while (!done) {
      const int value = runtime::call<int()>(object, "count");
      // The chain only grows, so a later call cannot return less than an earlier one. A smaller
      // value would mean that a hook was dropped or a partial chain seen.
      EXPECT_GE(value, lastSeen.load());
      lastSeen = value;
    }
  });
  std::thread first(hook);
  std::thread second(hook);
  first.join();
  second.join();
  // Set only after both hooking threads have finished, so the caller can keep calling for as long
  // as replacements are being made.
  done = true;
  caller.join();
  // Two threads with 200 hooks each must give 400. If one replacement had overwritten another
  // without wrapping it, the sum would be lower.
  EXPECT_EQ(runtime::call<int()>(object, "count"), 2 * kHooksPerThread);
}

}  // namespace
