#pragma once

// The dispatch rule apart from the process-wide table, so that it can be exercised with any
// table (tests use spies). The bot itself only ever goes through HandleInteraction.

#include <functional>
#include <map>
#include <string>

#include "commands/commands.hpp"
#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands {

/// Command name to handler; lookups compare names exactly, case included.
using HandlerTable = std::map<std::string, Handler, std::less<>>;

/// The handlers of Table() by their definition's name, built on first use and never changed
/// afterwards.
const HandlerTable& Handlers();

/// Runs the handler of the interaction's command name from `table` on the calling task, for
/// application-command and autocomplete interactions only; anything else is ignored silently.
void Dispatch(const HandlerTable& table, discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands
