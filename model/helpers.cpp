#include "model/helpers.h"

#include "platform/application.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/system_sounds.h"

std::unique_ptr<platform::DateFormatter> dateFormatter() {
  auto formatter = std::make_unique<platform::DateFormatter>();
  formatter->setLocaleIdentifier("en_US_POSIX");
  formatter->setDateFormat("HH:mm");
  return formatter;
}

std::shared_ptr<mailhost::MailboxUid> mailboxUidForURL(std::string_view accountURL,
                                                       std::string_view mailboxURL) {
  mailhost::MailLibrary& library = mailhost::mailLibrary();
  if (library.accountClassAnswersMailboxUidForURL()) {
    return library.classMailboxUidForURL(mailboxURL);
  }
  const std::shared_ptr<mailhost::MailAccount> account = library.accountWithURLString(accountURL);
  if (!account) {
    return nullptr;
  }
  return account->mailboxUidForURL(mailboxURL);
}

bool is5() { return platform::application().answersUserInterfaceLayoutDirection(); }

void doVibrate() { platform::playSystemSound(platform::kSystemSoundIDVibrate); }

void playSound(const std::string& path) {
  // The service opens only regular files, so a directory is refused like any other non-sound.
  platform::SystemSoundID id = 0;
  int status = platform::createSystemSoundID(platform::resolvePath(path), &id);
  if (status != platform::system_sound_status::kOK) {
    platform::logf("Quillsort: Unable to create system sound ID for {}: {}", path, status);
    return;
  }
  // The completion runs once the play has ended and releases the identifier; it touches nothing
  // else, so it is safe on whatever thread the service calls it.
  status = platform::addSystemSoundCompletion(id, [](platform::SystemSoundID done) {
    platform::removeSystemSoundCompletion(done);
    platform::disposeSystemSoundID(done);
  });
  if (status != platform::system_sound_status::kOK) {
    platform::logf("Quillsort: Unable to add completion for system sound {}: {}", path, status);
    platform::disposeSystemSoundID(id);
    return;
  }
  platform::playSystemSound(id);
}
