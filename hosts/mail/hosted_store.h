#pragma once

// The library store as a host object: the store class that new-mail batches are reported to
// through the hooking runtime, setting flags through the Maildir library's store.

#include <memory>
#include <string>
#include <utility>

#include "hosts/mail/maildir_library.h"
#include "mail/host/mail_library.h"
#include "platform/hook_runtime.h"

namespace mail_host {

class HostedStore final : public platform::HostObject, public mailhost::LibraryStore {
 public:
  HostedStore(const platform::HostClass& cls, std::shared_ptr<maildir::MaildirStore> store)
      : HostObject(cls), m_store(std::move(store)) {}
  [[nodiscard]] std::string description() const override { return m_store->description(); }
  void setFlagsFromDictionary(const mailhost::FlagDictionary& flags,
                              const mailhost::MessageList& messages) override {
    m_store->setFlagsFromDictionary(flags, messages);
  }

 private:
  const std::shared_ptr<maildir::MaildirStore> m_store;
};

}  // namespace mail_host
