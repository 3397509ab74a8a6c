#include "commands/fun/ping.hpp"

namespace commands::fun {

const discord::ApplicationCommand& Ping() {
  static const discord::ApplicationCommand kPing = [] {
    discord::ApplicationCommand c;
    c.name = "ping";
    c.description = "Ping the bot";
    return c;
  }();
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
