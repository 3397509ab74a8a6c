#include "commands/fun/ping.hpp"

#include "commands/definition.hpp"

namespace commands::fun {

const discord::ApplicationCommand& Ping() {
  static const discord::ApplicationCommand kPing = Definition("ping", "Ping the bot");
  return kPing;
}

void PingHandler(discord::Session& s, const discord::InteractionCreate& i) {
  discord::InteractionResponse response;
  response.type = discord::kResponseChannelMessageWithSource;
  response.data.content = "Pong!";
  // A lost answer is not worth a log line: the user simply sees no reply.
  (void)s.RespondInteraction(i.interaction, response);
}

}  // namespace commands::fun
