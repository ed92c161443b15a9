/*
 * Registers the commands on one parser, demands exactly one per run, and lets CLI11_PARSE turn a
 * command's CLI::RuntimeError into the exit status.
 */
#include <CLI/CLI.hpp>

#include "hosts/demo_command.h"
#include "hosts/mail/mail_command.h"
#include "hosts/message_command.h"
#include "hosts/rules_command.h"
#include "hosts/tools_commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Quillsort: rules for incoming mail"};
  app.require_subcommand(1);
  addRulesCommand(app);
  addMailCommand(app);
  addMessageCommand(app);
  addToolCommands(app);
  addDemoCommand(app);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
