#include "commands/level/public/rank.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "commands/definition.hpp"
#include "commands/invoker.hpp"
#include "commands/level/shared/shared.hpp"
#include "common/context.hpp"
#include "common/int64.hpp"
#include "common/metrics.hpp"
#include "common/thread_annotations.hpp"
#include "db/services/services.hpp"
#include "rankcard/rankcard.hpp"

namespace commands::level::public_ {
namespace {

discord::ApplicationCommand MakeRank() {
  discord::ApplicationCommand c = Definition("rank", "Get your level card");
  discord::ApplicationCommandOption user;
  user.type = discord::kOptionUser;
  user.name = "user";
  user.description = "The user to get the rank card of";
  user.required = false;
  c.options.push_back(std::move(user));
  return c;
}

using Clock = std::chrono::steady_clock;

// Discord forgets an interaction left unanswered for 3 s, while the avatar fetch alone may take
// 10: a card not drawn by this time after the event is announced with a deferred response and
// delivered by editing that response.
constexpr std::chrono::milliseconds kDeferAfter{2000};
constexpr int kResponseDeferredChannelMessage = 5;

// Sends the deferred response at `at` unless Finish() came first; it waits on a thread of its own
// so that the drawing goes on meanwhile.
class Deferral {
 public:
  Deferral(discord::Session& s, const discord::Interaction& in, Clock::time_point at)
      : thread_([this, &s, &in, at] { Run(s, in, at); }) {}
  ~Deferral() { (void)Finish(); }

  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;

  // The card is ready: true when the response was deferred, so the card goes out as an edit.
  // Returns only after the deferred response, if any, was sent, so the edit cannot overtake it.
  bool Finish() {
    {
      common::MutexLock lock(mu_);
      ready_ = true;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) thread_.join();
    return deferred_;
  }

 private:
  void Run(discord::Session& s, const discord::Interaction& in, Clock::time_point at) {
    {
      common::MutexLock lock(mu_);
      while (!ready_) {
        if (!cv_.WaitUntil(mu_, at)) break;  // the time came: ready_ decides once more
      }
      if (ready_) return;
      deferred_ = true;
    }
    discord::InteractionResponse response;
    response.type = kResponseDeferredChannelMessage;
    (void)s.RespondInteraction(in, response);
  }

  common::Mutex mu_;
  common::CondVar cv_;
  bool ready_ GUARDED_BY(mu_) = false;
  bool deferred_ = false;  // written by the thread before it ends; read after the join
  std::thread thread_;     // last: it starts once everything it uses exists
};

// The member whose card is asked for: the one the "user" option names, else the invoker;
// nullopt when the interaction names nobody at all.
std::optional<discord::User> Target(discord::Session& s, const discord::Interaction& in) {
  std::optional<discord::User> target;
  if (const discord::User* invoker = Invoker(in)) target = *invoker;
  const auto& options = in.data.options;
  if (!options.empty()) {
    // The only option /rank defines is "user"; a value that is not an id text is treated as if
    // no user had been named.
    if (const auto* id = std::get_if<std::string>(&options.front().value)) {
      target = s.ResolveUser(*id);
    }
  }
  return target;
}

// Answers with the card, or with the failure to draw it: as an edit of the deferred response
// when there is one, which is public and can no longer turn ephemeral.
void SendCard(discord::Session& s, const discord::InteractionCreate& i,
              common::Result<std::string> png, bool deferred) {
  discord::InteractionResponse response;
  response.type = discord::kResponseChannelMessageWithSource;
  if (png.ok()) {
    // No content type of its own: the client sends the part as application/octet-stream.
    response.data.files.push_back({"levelcard.png", "", std::move(*png)});
  } else if (deferred) {
    // The deferred response is public and can no longer turn ephemeral; the text replaces it.
    response.data.content = "Failed to render rank card.";
  } else {
    shared::RespondEphemeral(s, i, "Failed to render rank card.");
    return;
  }
  if (deferred) {
    (void)s.EditInteractionResponse(i.interaction, response.data);
  } else {
    (void)s.RespondInteraction(i.interaction, response);
  }
}

}  // namespace

const discord::ApplicationCommand& Rank() {
  static const discord::ApplicationCommand command = MakeRank();
  return command;
}

void RankHandler(discord::Session& s, const discord::InteractionCreate& i) {
  const Clock::time_point started = Clock::now();
  if (!shared::RequireLevelServices(s, i)) return;
  // Outside a guild the switch guard is skipped; the guild id parse below answers instead.
  if (!i.interaction.guild_id.empty() && !shared::RequireLevelSystemEnabled(s, i)) return;

  const std::optional<discord::User> target = Target(s, i.interaction);
  if (!target) return;

  const auto guildID = shared::ParseGuildID(s, i);
  if (!guildID) return;
  const auto userID = common::ParseInt64(target->id);
  if (!userID) {
    shared::RespondEphemeral(s, i, "Invalid user ID.");
    return;
  }
  auto level = services::Global->Level->GetLevel(common::Context::Background(), *guildID, *userID);
  if (!level.ok()) {
    shared::RespondEphemeral(s, i, "Failed to load level.");
    return;
  }

  rankcard::Data data;
  data.Name = target->username;
  data.Level = level->Level;
  data.XP = level->XP;
  data.Percent = static_cast<double>(level->XP) / 100.0;  // the renderer clamps
  data.Avatar = s.AvatarURL(*target, "256");
  Deferral deferral(s, i.interaction, started + kDeferAfter);
  static const common::metrics::Histogram kRenderTime = common::metrics::GetHistogram(
      "kovra_rankcard_render_seconds", "Time to draw and encode a rank card, avatar included");
  common::metrics::Timer render(kRenderTime);
  auto png = rankcard::RenderPNG(common::Context::Background(), data);
  render.Stop();
  const bool deferred = deferral.Finish();
  SendCard(s, i, std::move(png), deferred);
}

}  // namespace commands::level::public_
