#pragma once

// A library store as a host object: what a host registers as its store class, so that new-mail
// batches are reported to it through the hooking runtime, with flag changes handed to the host's
// own store.

#include <memory>
#include <string>
#include <utility>

#include "mail/host/mail_library.h"
#include "platform/hook_runtime.h"

namespace mailhost {

template <typename Store>
class HostedStore final : public platform::HostObject, public LibraryStore {
 public:
  HostedStore(const platform::HostClass& cls, std::shared_ptr<Store> store)
      : HostObject(cls), m_store(std::move(store)) {}
  [[nodiscard]] std::string description() const override { return m_store->description(); }
  void setFlagsFromDictionary(const FlagDictionary& flags, const MessageList& messages) override {
    m_store->setFlagsFromDictionary(flags, messages);
  }

 private:
  const std::shared_ptr<Store> m_store;
};

}  // namespace mailhost
