#include "commands/help/help.hpp"

#include <string>

#include "commands/definition.hpp"
#include "commands/invoker.hpp"
#include "common/log.hpp"

namespace commands::help {

namespace {

constexpr int kHelpColor = 0xffa500;
constexpr const char* kHomepage = "https://github.com/kovra-bot/kovra-bot";

}  // namespace

const discord::ApplicationCommand& Help() {
  static const discord::ApplicationCommand kHelp = Definition("help", "Get help with the bot");
  return kHelp;
}

discord::Embed HelpEmbed() {
  discord::Embed e;
  e.title = "Kovra Bot Help";
  e.description = "Here is the help for the bot.";
  e.color = kHelpColor;
  e.author = discord::EmbedAuthor{"Kovra Bot", kHomepage, ""};
  e.fields = {
      {"Fun Commands", "Here are the fun commands for the bot.", false},
      {"/ping", "Pong!", false},
      {"/help", "Get help with the bot.", false},
      {"Leveling System",
       "The leveling system is a system that allows users to gain XP and level up. The system is "
       "based on the amount of messages sent in a server. The more messages you send, the more XP "
       "you gain. The more XP you gain, the higher your level will be. The leveling system is "
       "disabled by default, however you can enable/disable it by using the /slvl toggle command. "
       "You can also configure the leveling system by using the /slvl command.",
       false},
      {"/slvl toggle", "Toggle the leveling system.", false},
      {"/slvl set", "Set the level of a user.", false},
  };
  return e;
}

void HelpHandler(discord::Session& s, const discord::InteractionCreate& i) {
  discord::InteractionResponse response;
  response.type = discord::kResponseChannelMessageWithSource;
  response.data.content = "Check your DMs for help.";
  response.data.flags = discord::kMessageFlagEphemeral;
  // The DM is worth trying even when this answer did not get through.
  (void)s.RespondInteraction(i.interaction, response);

  const discord::User* user = Invoker(i.interaction);
  // Discord always names the invoker; an interaction without one has nobody to write to.
  if (user == nullptr || user->id.empty()) return;

  auto channel = s.CreateDM(user->id);
  if (!channel.ok()) {
    common::Logf("Error creating DM channel: {}", channel.error().message());
    return;
  }
  // A user who refuses direct messages is not an error of ours: nothing to log or retry.
  (void)s.SendEmbed(channel->id, HelpEmbed());
}

}  // namespace commands::help
