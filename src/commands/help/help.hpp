#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::help {

/// The "/help" definition (a function-local static: built on first use, never changed).
const discord::ApplicationCommand& Help();

/// The help embed, a fresh record on every call.
discord::Embed HelpEmbed();

/// Tells the invoker privately to look at their direct messages, then sends them the help
/// embed there. Only a failure to open the DM channel is logged.
void HelpHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::help
