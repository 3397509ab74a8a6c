#include "discord/session.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/int64.hpp"
#include "common/log.hpp"
#include "common/worker_pool.hpp"
#include "discord/gateway.hpp"
#include "discord/json.hpp"
#include "discord/rest.hpp"
#include "discord/state.hpp"
#include "discord/telemetry.hpp"

namespace discord {
namespace {

constexpr const char* kUserAgent = "DiscordBot (https://github.com/kovra-bot/kovra-bot, 1.0)";
constexpr int kIntents = 3243773;
constexpr auto kHandlerDrainWait = std::chrono::seconds(5);
constexpr auto kBackgroundGrace = std::chrono::seconds(2);

bool IsSnowflake(std::string_view id) {
  return !id.empty() && id.size() <= 20 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

common::Status CheckIDs(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!IsSnowflake(id)) return common::Error("invalid snowflake id: not a decimal number");
  }
  return common::Ok();
}

// A path segment that cannot leave its place in the path, whatever it holds.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

HttpRequest Req(std::string method, std::string path, std::string json = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.json = std::move(json);
  return r;
}

common::Result<Json> BodyJSON(const HttpResponse& resp) {
  auto j = ParseJSON(resp.body);
  if (!j.ok()) return common::Error("malformed JSON from Discord: " + j.error().message());
  return j;
}

// What a queued call's completion is told: success, or the error of the REST call.
std::function<void(common::Result<HttpResponse>)> StatusOnly(
    std::function<void(common::Status)> done) {
  return [done = std::move(done)](common::Result<HttpResponse> r) {
    if (!done) return;
    if (r.ok()) {
      done(common::Ok());
    } else {
      done(r.error());
    }
  };
}

// The body of a message-bearing request: JSON alone, or multipart with the JSON as payload_json
// followed by files[0], files[1], ... in order.
void SetMessageBody(HttpRequest& req, std::string payload, const std::vector<File>& files) {
  if (files.empty()) {
    req.json = std::move(payload);
    return;
  }
  req.parts.push_back(HttpPart{"payload_json", "", "application/json", std::move(payload)});
  for (std::size_t n = 0; n < files.size(); ++n) {
    req.parts.push_back(
        HttpPart{fmt::format("files[{}]", n), files[n].name,
                 files[n].content_type.empty() ? "application/octet-stream" : files[n].content_type,
                 files[n].data});
  }
}

RestOptions MakeRestOptions(const std::string& api_base, const std::string& authorization) {
  RestOptions o;
  o.api_base = api_base;
  o.authorization = authorization;
  o.user_agent = kUserAgent;
  return o;
}

}  // namespace

class Session::Impl {
 public:
  Impl(std::string authorization, SessionOptions options)
      : opt_(std::move(options)),
        authorization_(std::move(authorization)),
        rest_(MakeRestOptions(opt_.api_base, authorization_)),
        message_pool_(opt_.worker_threads),
        interaction_pool_(opt_.interaction_threads) {}

  ~Impl() {
    delivering_ = false;
    gateway_.reset();
    StopLanes();
    // Completions of background requests reach back into the session: end them while every
    // member still lives (the client itself is destroyed last).
    rest_.StopBackground();
  }

  // Both lanes stop taking tasks and share one bounded wait. True when every task finished.
  bool StopLanes() {
    const auto deadline = std::chrono::steady_clock::now() + kHandlerDrainWait;
    auto left = [deadline] {
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()));
    };
    const bool messages_done = message_pool_.Stop(left());
    const bool interactions_done = interaction_pool_.Stop(left());
    return messages_done && interactions_done;
  }

  // Asked by the Gateway reader before each frame: a full message lane makes it pause.
  bool Saturated() const { return message_pool_.queued() >= opt_.message_queue_bound; }

  Status Open() {
    std::lock_guard<std::mutex> lock(open_mu_);
    if (closed_) return common::Error("the session was closed");
    if (gateway_) return common::Error("session already opened");
    auto resp = rest_.Do(Req("GET", "/gateway/bot"));
    if (!resp.ok()) return resp.error();
    auto j = BodyJSON(*resp);
    if (!j.ok()) return j.error();
    std::string url = StringField(*j, "url");
    if (url.empty()) return common::Error("the gateway/bot answer carries no url");
    GatewayOptions gopt;
    gopt.token = authorization_;
    gopt.intents = kIntents;
    gopt.allow_plaintext = opt_.api_base.rfind("http://", 0) == 0;
    gopt.on_fatal = opt_.on_fatal;
    gopt.saturated = [this] { return Saturated(); };
    gopt.session_start_limit = ParseSessionStartLimit(*j);
    gateway_ = std::make_unique<Gateway>(
        gopt, [this](const std::string& type, const Json& d) { OnDispatch(type, d); });
    delivering_ = true;
    auto s = gateway_->Open(url, opt_.open_timeout);
    if (!s.ok()) {
      delivering_ = false;
      gateway_.reset();  // a later Open may try again
      return s;
    }
    return common::Ok();
  }

  Status Close(int code) {
    std::lock_guard<std::mutex> lock(open_mu_);
    delivering_ = false;
    if (!gateway_ || closed_) return common::Error("the gateway connection is not open");
    closed_ = true;
    const bool was_running = gateway_->running();
    gateway_->Close(code);
    if (!StopLanes()) {
      common::Log("discord: handler tasks still running after the close; leaving them behind");
    }
    if (!was_running) return common::Error("the gateway connection had already ended");
    return common::Ok();
  }

  bool Drain(std::chrono::steady_clock::time_point deadline) {
    delivering_ = false;
    // Handlers queue REST work as they finish, so the background queue is waited for last.
    const bool messages_done = message_pool_.WaitIdle(deadline);
    const bool interactions_done = interaction_pool_.WaitIdle(deadline);
    // Announcements held back by a busy channel may need minutes: they get a short grace, not
    // the whole budget, and whatever is left fails at the REST deadline.
    const auto grace = std::min(deadline, std::chrono::steady_clock::now() + kBackgroundGrace);
    return rest_.WaitBackgroundIdle(grace) && messages_done && interactions_done;
  }

  template <class H>
  void Add(std::vector<std::shared_ptr<const H>>& list, H handler) {
    std::lock_guard<std::mutex> lock(handlers_mu_);
    list.push_back(std::make_shared<const H>(std::move(handler)));
  }

  // Gateway thread: keep the cache current and queue one task per handler.
  void OnDispatch(const std::string& type, const Json& d) {
    telemetry::CountEvent(type);
    state_.Apply(type, d);
    if (!delivering_) return;
    if (type == "MESSAGE_CREATE") {
      auto ev = ParseMessageCreate(d);
      if (!ev) return;
      Deliver(message_pool_, Snapshot(message_handlers_), *ev, "message");
    } else if (type == "INTERACTION_CREATE") {
      auto ev = ParseInteractionCreate(d);
      if (!ev) return;
      Deliver(interaction_pool_, Snapshot(interaction_handlers_), *ev, "interaction");
    }
  }

  template <class H>
  std::vector<std::shared_ptr<const H>> Snapshot(const std::vector<std::shared_ptr<const H>>& l) {
    std::lock_guard<std::mutex> lock(handlers_mu_);
    return l;
  }

  template <class H, class E>
  void Deliver(common::WorkerPool& lane, const std::vector<std::shared_ptr<const H>>& handlers,
               const E& ev, const char* kind) {
    for (const auto& h : handlers) {
      // Each task owns its copy of the event. A full lane still takes it: the reader has been
      // asked to pause, and an event already read is never dropped.
      lane.Post([this, h, ev, kind] {
        try {
          (*h)(*owner_, ev);
        } catch (const std::exception& e) {
          common::Logf("discord: {} handler failed: {}", kind, e.what());
        } catch (...) {
          common::Logf("discord: {} handler failed with an unknown exception", kind);
        }
      });
    }
  }

  common::Result<HttpResponse> Call(HttpRequest req) { return rest_.Do(req); }

  SessionStats Stats() {
    SessionStats st;
    {
      // Open and Close hold the lock for seconds; neither is a time to call the session ready.
      std::unique_lock<std::mutex> lock(open_mu_, std::try_to_lock);
      if (lock.owns_lock() && gateway_ && !closed_) {
        st.gateway_running = gateway_->running();
        st.gateway_ready = st.gateway_running && gateway_->ready();
        st.identifies_left = gateway_->identifies_left();
      }
    }
    st.message_queued = message_pool_.queued();
    st.message_running = message_pool_.running();
    st.interaction_queued = interaction_pool_.queued();
    st.interaction_running = interaction_pool_.running();
    st.rest_background = rest_.BackgroundDepth();
    st.invalid_requests = rest_.InvalidRequestCount();
    return st;
  }

  const SessionOptions opt_;
  const std::string authorization_;
  RestClient rest_;
  State state_;
  common::WorkerPool message_pool_;
  common::WorkerPool interaction_pool_;
  std::atomic<bool> delivering_{false};
  Session* owner_ = nullptr;
  std::mutex handlers_mu_;
  std::vector<std::shared_ptr<const InteractionHandler>> interaction_handlers_;
  std::vector<std::shared_ptr<const MessageHandler>> message_handlers_;
  std::mutex open_mu_;
  bool closed_ = false;
  // Last: destroyed first, so that no dispatch outlives what it touches.
  std::unique_ptr<Gateway> gateway_;
};

Result<std::unique_ptr<Session>> Session::New(std::string authorization, SessionOptions options) {
  if (authorization.empty()) return common::Error("empty authorization");
  if (authorization.find_first_of("\r\n") != std::string::npos) {
    return common::Error("the token holds a line break");
  }
  auto scheme_ok = [](const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  };
  if (!scheme_ok(options.api_base)) return common::Error("API base must be an http(s) URL");
  if (!scheme_ok(options.cdn_base)) return common::Error("CDN base must be an http(s) URL");
  while (options.cdn_base.size() > 1 && options.cdn_base.back() == '/') options.cdn_base.pop_back();
  if (options.worker_threads == 0) options.worker_threads = 1;
  if (options.interaction_threads == 0) options.interaction_threads = 1;
  if (options.message_queue_bound == 0) options.message_queue_bound = 1;
  return std::unique_ptr<Session>(
      new Session(std::make_unique<Impl>(std::move(authorization), std::move(options))));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner_ = this; }
Session::~Session() = default;

Status Session::Open() { return impl_->Open(); }
Status Session::CloseWithCode(int code) { return impl_->Close(code); }

bool Session::Drain(std::chrono::steady_clock::time_point deadline) {
  return impl_->Drain(deadline);
}
void Session::SetRestDeadline(std::chrono::steady_clock::time_point deadline) {
  impl_->rest_.SetDeadline(deadline);
}

void Session::AddHandler(InteractionHandler handler) {
  impl_->Add(impl_->interaction_handlers_, std::move(handler));
}
void Session::AddHandler(MessageHandler handler) {
  impl_->Add(impl_->message_handlers_, std::move(handler));
}

Result<ApplicationCommand> Session::CreateGuildCommand(std::string_view app_id,
                                                       std::string_view guild_id,
                                                       const ApplicationCommand& command) {
  if (auto s = CheckIDs({app_id, guild_id}); !s.ok()) return s.error();
  auto resp =
      impl_->Call(Req("POST", fmt::format("/applications/{}/guilds/{}/commands", app_id, guild_id),
                      CommandJSON(command).dump()));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  ApplicationCommand created = ParseApplicationCommand(*j);
  if (created.id.empty()) return common::Error("the created command carries no id");
  return created;
}

Status Session::DeleteGuildCommand(std::string_view app_id, std::string_view guild_id,
                                   std::string_view command_id) {
  if (auto s = CheckIDs({app_id, guild_id, command_id}); !s.ok()) return s;
  auto resp = impl_->Call(Req("DELETE", fmt::format("/applications/{}/guilds/{}/commands/{}",
                                                    app_id, guild_id, command_id)));
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

Status Session::RespondInteraction(const Interaction& interaction,
                                   const InteractionResponse& response) {
  if (auto s = CheckIDs({interaction.id}); !s.ok()) return s;
  if (interaction.token.empty()) return common::Error("the interaction carries no token");
  HttpRequest req;
  req.method = "POST";
  req.path =
      fmt::format("/interactions/{}/{}/callback", interaction.id, EscapeSegment(interaction.token));
  req.secrets = {interaction.token, EscapeSegment(interaction.token)};
  SetMessageBody(req, InteractionResponseJSON(response).dump(), response.data.files);
  auto resp = impl_->Call(std::move(req));
  telemetry::NoteInteractionAnswer(resp.ok());
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

Status Session::EditInteractionResponse(const Interaction& interaction,
                                        const InteractionResponseData& data) {
  if (auto s = CheckIDs({interaction.application_id}); !s.ok()) return s;
  if (interaction.token.empty()) return common::Error("the interaction carries no token");
  HttpRequest req;
  req.method = "PATCH";
  req.path = fmt::format("/webhooks/{}/{}/messages/@original", interaction.application_id,
                         EscapeSegment(interaction.token));
  req.secrets = {interaction.token, EscapeSegment(interaction.token)};
  // The edit takes the message itself, which is what a response carries as its data.
  InteractionResponse as_response;
  as_response.data = data;
  SetMessageBody(req, InteractionResponseJSON(as_response).at("data").dump(), data.files);
  auto resp = impl_->Call(std::move(req));
  telemetry::NoteInteractionAnswer(resp.ok());
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

Result<Channel> Session::CreateDM(std::string_view user_id) {
  if (auto s = CheckIDs({user_id}); !s.ok()) return s.error();
  auto resp = impl_->Call(Req("POST", "/users/@me/channels", DMChannelJSON(user_id).dump()));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  Channel c = ParseChannel(*j);
  if (c.id.empty()) return common::Error("the DM channel carries no id");
  return c;
}

Status Session::SendMessage(std::string_view channel_id, std::string_view content) {
  if (auto s = CheckIDs({channel_id}); !s.ok()) return s;
  auto resp = impl_->Call(Req("POST", fmt::format("/channels/{}/messages", channel_id),
                              MessageContentJSON(content).dump()));
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

Status Session::SendEmbed(std::string_view channel_id, const Embed& embed) {
  if (auto s = CheckIDs({channel_id}); !s.ok()) return s;
  auto resp = impl_->Call(Req("POST", fmt::format("/channels/{}/messages", channel_id),
                              MessageEmbedJSON(embed).dump()));
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

Status Session::AddMemberRole(std::string_view guild_id, std::string_view user_id,
                              std::string_view role_id) {
  if (auto s = CheckIDs({guild_id, user_id, role_id}); !s.ok()) return s;
  auto resp = impl_->Call(
      Req("PUT", fmt::format("/guilds/{}/members/{}/roles/{}", guild_id, user_id, role_id)));
  if (!resp.ok()) return resp.error();
  return common::Ok();
}

void Session::SendMessageQueued(std::string_view channel_id, std::string_view content,
                                std::function<void(Status)> done) {
  if (auto s = CheckIDs({channel_id}); !s.ok()) {
    if (done) done(s);
    return;
  }
  impl_->rest_.Submit(Req("POST", fmt::format("/channels/{}/messages", channel_id),
                          MessageContentJSON(content).dump()),
                      StatusOnly(std::move(done)));
}

void Session::AddMemberRoleQueued(std::string_view guild_id, std::string_view user_id,
                                  std::string_view role_id, std::function<void(Status)> done) {
  if (auto s = CheckIDs({guild_id, user_id, role_id}); !s.ok()) {
    if (done) done(s);
    return;
  }
  impl_->rest_.Submit(
      Req("PUT", fmt::format("/guilds/{}/members/{}/roles/{}", guild_id, user_id, role_id)),
      StatusOnly(std::move(done)));
}

void Session::GetUserQueued(std::string_view user_id, std::function<void(Result<User>)> done) {
  if (auto s = CheckIDs({user_id}); !s.ok()) {
    if (done) done(s.error());
    return;
  }
  impl_->rest_.Submit(Req("GET", fmt::format("/users/{}", user_id)),
                      [done = std::move(done)](common::Result<HttpResponse> resp) {
                        if (!done) return;
                        if (!resp.ok()) return done(resp.error());
                        auto j = BodyJSON(*resp);
                        if (!j.ok()) return done(j.error());
                        User u = ParseUser(*j);
                        if (u.id.empty()) return done(common::Error("the user carries no id"));
                        done(std::move(u));
                      });
}

Result<User> Session::GetUser(std::string_view user_id) {
  if (auto s = CheckIDs({user_id}); !s.ok()) return s.error();
  auto resp = impl_->Call(Req("GET", fmt::format("/users/{}", user_id)));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  User u = ParseUser(*j);
  if (u.id.empty()) return common::Error("the user carries no id");
  return u;
}

Result<Channel> Session::GetChannel(std::string_view channel_id) {
  if (auto c = impl_->state_.GetChannel(channel_id)) return *c;
  if (auto s = CheckIDs({channel_id}); !s.ok()) return s.error();
  auto resp = impl_->Call(Req("GET", fmt::format("/channels/{}", channel_id)));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  Channel c = ParseChannel(*j);
  if (c.id.empty()) return common::Error("the channel carries no id");
  return c;
}

namespace {

Result<std::vector<Role>> FetchGuildRoles(Session::Impl& impl, std::string_view guild_id);

}  // namespace

Result<std::vector<Role>> Session::GetGuildRoles(std::string_view guild_id) {
  if (auto roles = impl_->state_.GetGuildRoles(guild_id)) return std::move(*roles);
  return FetchGuildRoles(*impl_, guild_id);
}

namespace {

Result<std::vector<Role>> FetchGuildRoles(Session::Impl& impl, std::string_view guild_id) {
  if (auto s = CheckIDs({guild_id}); !s.ok()) return s.error();
  auto resp = impl.Call(Req("GET", fmt::format("/guilds/{}/roles", guild_id)));
  if (!resp.ok()) return resp.error();
  auto j = BodyJSON(*resp);
  if (!j.ok()) return j.error();
  if (!j->is_array()) return common::Error("the role list is not an array");
  return ParseRoles(*j);
}

}  // namespace

User Session::ResolveUser(std::string_view user_id) {
  auto u = GetUser(user_id);
  if (u.ok()) return std::move(*u);
  User only_id;
  only_id.id = std::string(user_id);
  return only_id;
}

Channel Session::ResolveChannel(std::string_view channel_id) {
  auto c = GetChannel(channel_id);
  if (c.ok()) return std::move(*c);
  Channel only_id;
  only_id.id = std::string(channel_id);
  return only_id;
}

Role Session::ResolveRole(std::string_view guild_id, std::string_view role_id) {
  Role only_id;
  only_id.id = std::string(role_id);
  if (guild_id.empty()) return only_id;
  if (auto r = impl_->state_.GetRole(guild_id, role_id)) return *r;
  auto roles = FetchGuildRoles(*impl_, guild_id);
  if (!roles.ok()) return only_id;
  for (Role& r : *roles) {
    if (r.id == role_id) return std::move(r);
  }
  return only_id;
}

std::string Session::AvatarURL(const User& user, std::string_view size) const {
  return discord::AvatarURL(impl_->opt_.cdn_base, user, size);
}

const SessionOptions& Session::options() const { return impl_->opt_; }

SessionStats Session::Stats() const { return impl_->Stats(); }

bool Session::PostToGateway(std::function<void()> fn) {
  // Open and Close hold the lock for seconds; the caller asks again later.
  std::unique_lock<std::mutex> lock(impl_->open_mu_, std::try_to_lock);
  if (!lock.owns_lock() || !impl_->gateway_ || impl_->closed_) return false;
  impl_->gateway_->Post(std::move(fn));
  return true;
}

std::string AvatarURL(std::string_view cdn_base, const User& user, std::string_view size) {
  std::string url(cdn_base);
  url += '/';
  if (user.avatar.empty()) {
    std::uint64_t index = 0;
    if (user.discriminator == "0") {
      index = (common::ParseUint64(user.id).value_or(0) >> 22) % 6;
    } else {
      index = common::ParseUint64(user.discriminator).value_or(0) % 5;
    }
    url += fmt::format("embed/avatars/{}.png", index);
  } else {
    const bool animated = user.avatar.rfind("a_", 0) == 0;
    url += fmt::format("avatars/{}/{}{}", user.id, user.avatar, animated ? ".gif" : ".png");
  }
  url += "?size=";
  url += size;
  return url;
}

}  // namespace discord
