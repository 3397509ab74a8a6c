#pragma once

#include "discord/session.hpp"
#include "discord/types.hpp"

namespace commands::fun {

/// The "/ping" definition (a function-local static: built on first use, never changed).
const discord::ApplicationCommand& Ping();

/// Answers "Pong!" publicly. The outcome of the answer is not looked at.
void PingHandler(discord::Session& s, const discord::InteractionCreate& i);

}  // namespace commands::fun
