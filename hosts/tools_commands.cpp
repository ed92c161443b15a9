/*
 * Registers the check, apply and journal commands on one app.
 */
#include "hosts/tools_commands.h"

#include "hosts/apply_command.h"
#include "hosts/check_command.h"
#include "hosts/journal_command.h"

void addToolCommands(CLI::App& app) {
  addCheckCommand(app);
  addApplyCommand(app);
  addJournalCommand(app);
}
