// The viewer's conversation and the legs between viewers and devices: connect requests with
// their progress, the signed ticket, the device's answer, the peer relay, leg events, ends and
// cancels. Connect requests follow rules that the control channel queues.
#include <fmt/format.h>

#include <deque>
#include <set>

#include "os/random.hpp"
#include "proto/base64.hpp"
#include "proto/crypto.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/server/server.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::testserver {
namespace {

namespace to_device = proto::server_to_device;
namespace to_viewer = proto::server_to_viewer;
namespace from_device = proto::device_to_server;
namespace from_viewer = proto::viewer_to_server;

// How the server treats one connect request.
struct ConnectRule {
  std::optional<std::string> refuse;                   // "connect_refused" with this reason
  unsigned delay_ms = 0;                               // before the request is handled
  // Merged by make_ticket over the default fields. The names "iat_from_now" and "exp_from_now" are
  // special: their integer is added to the current time and stored as "iat" or "exp".
  nlohmann::json ticket = nlohmann::json::object();    // ticket fields replaced (null: left out)
  std::optional<std::string> ticket_text;              // sent instead of a signed ticket
  std::optional<std::string> ticket_seed;              // signs with this seed (hex) instead
  std::optional<std::string> resume;                   // "resume" to the device instead
  std::optional<std::string> device_key, device_name;  // shown to the viewer instead
  // Counted down on the queued entry by take_rule. A rule with 0 stays at the front, so rules
  // queued behind it wait until the queue is cleared.
  unsigned count = 1;                                  // requests it serves; 0: all later ones
};

// A connect request that found its device. Both ends are held as link ids rather than pointers, so
// a leg can outlast a link; each use looks the link up again and copes with its absence.
struct Leg {
  std::uint64_t id = 0;
  int viewer = 0, device = 0;
  std::uint64_t request = 0;
  std::string sid;
  bool accepted = false;
  std::string device_name, device_key;  // as the viewer was told
};

// State shared by the handlers, the timers, the gone hook and the commands of this file. They hold
// it through one shared_ptr, which keeps it alive as long as any of them exists.
struct Sessions {
  std::deque<ConnectRule> rules;
  // Keyed by Leg::id. An entry goes on a negative answer, a cancel, an "ended" from one of its own
  // ends, the "end" command, or the loss of a link as the gone hook decides.
  std::map<std::uint64_t, Leg> legs;
  // Requests (viewer link, request number) that a rule's delay holds back.
  std::set<std::pair<int, std::uint64_t>> held;
  // Starts at 1, so 0 matches no leg; the "end" command relies on that as its default when "leg"
  // is missing.
  std::uint64_t next_leg = 1;

  // Returns the rule for one request, or a default one that changes nothing when the queue is
  // empty. With count 3, the first two calls leave 2 and then 1 on the queued entry, and the third
  // call removes it. The caller gets a copy, so later changes to the queue don't affect a request
  // under way.
  ConnectRule take_rule() {
    if (rules.empty()) return {};
    ConnectRule r = rules.front();
    if (r.count == 1)
      rules.pop_front();
    else if (r.count > 1)
      --rules.front().count;
    return r;
  }
};

// Parses with `read` and takes out the wanted alternative of the resulting variant. Text that
// doesn't parse and a valid message of another type both give nullopt, on which the handlers
// return without answering.
template <class Message, class Read>
std::optional<Message> read_as(std::string_view text, Read read) {
  auto got = read(text);
  if (!got) return std::nullopt;
  if (auto* m = std::get_if<Message>(&*got)) return std::move(*m);
  return std::nullopt;
}
template <class Message>
std::optional<Message> from_device_as(std::string_view text) {
  return read_as<Message>(text, proto::deserialize_device_to_server);
}
template <class Message>
std::optional<Message> from_viewer_as(std::string_view text) {
  return read_as<Message>(text, proto::deserialize_viewer_to_server);
}

// Gives the reason text that the viewer sees when a device doesn't accept. Unknown leaves the
// switch and shares the last return with any value outside the enumerators.
std::string result_text(proto::ConnectResult r) {
  switch (r) {
    case proto::ConnectResult::Accepted:
      return "accepted";
    case proto::ConnectResult::Rejected:
      return "rejected";
    case proto::ConnectResult::Timeout:
      return "timeout";
    case proto::ConnectResult::Busy:
      return "busy";
    case proto::ConnectResult::Unknown:
      break;
  }
  return "unknown";
}

// 12 bytes are a multiple of 3, so base64url turns them into exactly 16 characters with no
// padding; with the prefix an id has 18.
std::string new_sid() {
  std::vector<std::uint8_t> bytes(12);
  os::random_bytes(bytes);
  return "s-" + proto::base64url_encode(bytes);
}

// A token without an entry gets the default Account (uid 1, oid 1) instead of a failure. The
// lookup is repeated at each use, so nothing about the account is stored in the link.
Account account_of(Server& server, const Connection& viewer) {
  auto it = server.config().accounts.find(viewer.token);
  return it == server.config().accounts.end() ? Account{} : it->second;
}

// The ticket of a leg as signed text, with the rule's changes.
std::string make_ticket(Server& server, const ConnectRule& rule, const Leg& leg,
                        const from_viewer::Connect& connect, const Connection& viewer,
                        const Connection& device) {
  // Goes out exactly as given: the field changes and the seed of the same rule have no effect
  // then.
  if (rule.ticket_text) return *rule.ticket_text;
  const Account account = account_of(server, viewer);
  const std::uint64_t now = unix_now();
  // The ticket is "unattended" when the device's key is enrolled in the organisation of the
  // viewer's account. This uses the device's real key, even if the rule shows the viewer another
  // one.
  auto enrolled = server.registry().enrolled.find(device.public_key);
  const bool unattended =
      enrolled != server.registry().enrolled.end() && enrolled->second == account.oid;
  // Json is the ordered variant, so the fields are written in this order. A replaced field keeps
  // its place and a new one goes to the end.
  Json t{{"v", 1},
         {"typ", unattended ? "unattended" : "connect"},
         {"kid", server.config().kid},
         {"sid", leg.sid},
         {"dev", connect.target},
         {"vdev", viewer.own_device},
         {"uid", account.uid},
         {"uname", account.name},
         {"oid", account.oid},
         {"oname", account.org},
         {"fp", connect.fingerprint},
         {"iat", now},
         {"exp", now + 120}};
  // With now = 1000, "exp_from_now": -10 gives "exp" 990, and "iat_from_now": -2000 is clamped to
  // 0. The first three letters of the name are the field to set. The rule's object iterates in
  // sorted key order, so when both "exp" and "exp_from_now" are given, the offset comes later and
  // wins.
  for (const auto& [key, value] : rule.ticket.items()) {
    if (key == "iat_from_now" || key == "exp_from_now") {
      auto at = static_cast<std::int64_t>(now) + value.get<std::int64_t>();
      t[key.substr(0, 3)] = at < 0 ? 0 : at;
    } else if (value.is_null()) {
      t.erase(key);
    } else {
      t[key] = value;
    }
  }
  // Another seed changes the signature but not "kid", which still names the server's own key
  // unless the rule's fields replace it too.
  proto::Ed25519Seed seed = server.ticket_seed();
  if (rule.ticket_seed) {
    auto bytes = testing::from_hex(*rule.ticket_seed);
    if (bytes.size() == seed.size()) std::copy(bytes.begin(), bytes.end(), seed.begin());
  }
  // The signature covers these exact bytes, so the same string is both signed and encoded. The
  // ticket is the encoded payload, a dot and the encoded signature.
  const std::string payload = t.dump();
  return proto::base64url_encode(payload) + "." +
         proto::encode_signature(proto::ed25519_sign(seed, proto::bytes_of(payload)));
}

}  // namespace

// Call it once per server: a second call would replace the handlers and commands with ones on a
// new Sessions, while the first gone hook would stay beside the new one. The lambdas hold `server`
// by reference, so it must outlive them.
void add_session_messages(Server& server) {
  auto sessions = std::make_shared<Sessions>();
  auto& viewer = server.viewer_handlers();
  auto& device = server.device_handlers();

  // Reports to the test that a message had no effect; the link that sent it gets no answer.
  auto ignored = [&server](const Connection& link, std::string tag, std::string why) {
    server.emit({{"e", "ignored"}, {"id", link.id}, {"t", tag}, {"why", why}});
  };
  auto refuse = [&server](Connection& link, std::uint64_t request, const std::string& reason) {
    send_message(server, link, to_viewer::ConnectRefused{request, reason});
    server.emit(
        {{"e", "connect_refused"}, {"id", link.id}, {"request", request}, {"reason", reason}});
  };
  // Sends "end" to one side of a leg, when that link is still there.
  auto end_side = [&server](int id, std::uint64_t leg, const std::string& reason, bool to_device) {
    // The link may have ended since the leg stored its id. `to_device` has to agree with the kind
    // of link behind `id`, because it selects which protocol direction the message is built for.
    auto link = server.connection(id);
    if (!link) return;
    if (to_device)
      send_message(server, *link, proto::ServerToDevice{to_device::End{leg, reason}});
    else
      send_message(server, *link, proto::ServerToViewer{to_viewer::End{leg, reason}});
  };

  viewer["hello"] = [&server](Connection& link, std::string_view text) {
    auto hello = from_viewer_as<from_viewer::Hello>(text);
    if (!hello) return;
    // A link greeted with the error stays unwelcomed, and its "device_id" isn't stored.
    if (auto& e = server.registry().hello_error) {
      send_message(server, link, proto::ServerToViewer{to_viewer::Error{e->first, e->second}});
      return;
    }
    // Later goes into each ticket for this viewer as "vdev".
    link.own_device = hello->device_id;
    link.welcomed = true;
    const Account account = account_of(server, link);
    to_viewer::Welcome welcome;
    welcome.user = proto::UserInfo{account.name, account.org};
    welcome.ice = relay_credentials(server.config(), std::to_string(account.uid));
    welcome.latest_version = server.registry().latest_version;
    welcome.min_version = server.registry().min_version;
    welcome.download_url = server.registry().download_url;
    send_message(server, link, welcome);
  };

  viewer["connect"] = [&server, sessions, refuse](Connection& link, std::string_view text) {
    auto connect = from_viewer_as<from_viewer::Connect>(text);
    if (!connect) return;
    // Taken on arrival, not when the delay ends, so rules match requests in order of arrival. If
    // the first rule waits 500 ms and the second 0, the second request still gets the second rule
    // and may overtake the first.
    ConnectRule rule = sessions->take_rule();
    Json event{{"e", "connect"},
               {"id", link.id},
               {"request", connect->request},
               {"target", connect->target},
               {"fingerprint", connect->fingerprint}};
    if (connect->resume) event["resume"] = *connect->resume;
    server.emit(std::move(event));
    const int viewer_id = link.id;
    // Must come before the timer is set. Even a delay of 0 runs later, which leaves room for a
    // "cancel" to find the request here.
    sessions->held.insert({viewer_id, connect->request});
    // Captures the viewer's id and copies of the rule and the request, since the link and the
    // message text may be gone when this runs.
    server.after(rule.delay_ms, [&server, sessions, refuse, rule, viewer_id, c = *connect] {
      // Gone from `held`: cancelled while it waited.
      if (!sessions->held.erase({viewer_id, c.request})) return;
      auto viewer = server.connection(viewer_id);
      if (!viewer) return;
      // Comes before the search for the device, so a rule's reason is given even when the target
      // is offline.
      if (rule.refuse) return refuse(*viewer, c.request, *rule.refuse);
      std::shared_ptr<Connection> target;
      // The loop doesn't stop at a match, so with several welcomed links for one device number the
      // highest link id wins.
      for (const auto& [id, link] : server.connections())
        if (link->kind == "device" && link->welcomed && link->tarvix_id == c.target) target = link;
      if (!target) return refuse(*viewer, c.request, "offline");
      // Values follow the field order of Leg. The name and key shown to the viewer are kept here
      // so that later progress messages repeat the same ones.
      Leg leg{sessions->next_leg++,
              viewer_id,
              target->id,
              c.request,
              new_sid(),
              false,
              rule.device_name.value_or(target->name),
              rule.device_key.value_or(target->public_key)};
      sessions->legs[leg.id] = leg;
      // Sent before the device hears of the request, so the viewer knows the leg's number before
      // any progress, answer or peer message about it can arrive.
      send_message(server, *viewer,
                   to_viewer::ConnectProgress{c.request, leg.id, proto::Waiting::Device,
                                              leg.device_name, leg.device_key});
      std::string ticket = make_ticket(server, rule, leg, c, *viewer, *target);
      // The rule's value goes before the viewer's own. An empty one is dropped, so a rule with
      // "resume": "" hides from the device what the viewer sent.
      auto resume = rule.resume ? rule.resume : c.resume;
      if (resume && resume->empty()) resume.reset();
      send_message(server, *target, to_device::ConnectRequest{leg.id, ticket, resume});
      Json event{{"e", "connect_request"}, {"id", target->id},     {"viewer", viewer_id},
                 {"leg", leg.id},          {"request", c.request}, {"sid", leg.sid},
                 {"ticket", ticket}};
      if (resume) event["resume"] = *resume;
      server.emit(std::move(event));
    });
  };

  viewer["cancel"] = [&server, sessions, ignored, end_side](Connection& link,
                                                            std::string_view text) {
    auto cancel = from_viewer_as<from_viewer::Cancel>(text);
    if (!cancel) return;
    // Still waiting for its delay: no leg exists and the device has heard nothing, so removing the
    // entry is enough. The timer then finds it missing and stops.
    if (sessions->held.erase({link.id, cancel->request})) {
      server.emit({{"e", "cancelled"}, {"id", link.id}, {"request", cancel->request}});
      return;
    }
    // Request numbers are matched together with the viewer's link, so two viewers may use the same
    // number. An accepted leg can be cancelled too. The leg is erased last because the event and
    // the "end" message read it through the iterator.
    for (auto it = sessions->legs.begin(); it != sessions->legs.end(); ++it) {
      if (it->second.viewer != link.id || it->second.request != cancel->request) continue;
      server.emit(
          {{"e", "cancelled"}, {"id", link.id}, {"request", cancel->request}, {"leg", it->first}});
      end_side(it->second.device, it->first, "cancelled", true);
      sessions->legs.erase(it);
      return;
    }
    ignored(link, "cancel", "no hay tramo con esa petición");
  };

  device["connect_pending"] = [&server, sessions, ignored](Connection& link,
                                                           std::string_view text) {
    auto pending = from_device_as<from_device::ConnectPending>(text);
    if (!pending) return;
    auto it = sessions->legs.find(pending->leg);
    // Progress counts only from the leg's own device and only until it accepts; anything else is
    // reported as ignored.
    if (it == sessions->legs.end() || it->second.device != link.id || it->second.accepted)
      return ignored(link, "connect_pending", "tramo desconocido");
    if (auto v = server.connection(it->second.viewer))
      send_message(server, *v,
                   to_viewer::ConnectProgress{it->second.request, it->first, pending->waiting,
                                              it->second.device_name, it->second.device_key});
  };

  device["connect_answer"] = [&server, sessions, ignored, refuse](Connection& link,
                                                                  std::string_view text) {
    auto answer = from_device_as<from_device::ConnectAnswer>(text);
    if (!answer) return;
    auto it = sessions->legs.find(answer->leg);
    // The first answer settles the leg: it is either marked accepted or erased, so a repeated
    // answer ends up here.
    if (it == sessions->legs.end() || it->second.device != link.id || it->second.accepted)
      return ignored(link, "connect_answer", "tramo desconocido");
    Leg& leg = it->second;
    auto v = server.connection(leg.viewer);
    // Every result but Accepted becomes a refusal with its text as the reason. `leg` refers into
    // the map, so the refusal has to be sent before the erase.
    if (answer->result != proto::ConnectResult::Accepted) {
      if (v) refuse(*v, leg.request, result_text(answer->result));
      sessions->legs.erase(it);
      return;
    }
    leg.accepted = true;
    if (!v) return;
    const Account account = account_of(server, *v);
    // Carries the same "sid" that the leg's ticket was made with, and relay credentials for the
    // viewer's uid, as in its welcome.
    send_message(server, *v,
                 to_viewer::ConnectAccepted{
                     leg.request, leg.id,
                     relay_credentials(server.config(), std::to_string(account.uid)), leg.sid});
    server.emit({{"e", "connect_accepted"},
                 {"id", v->id},
                 {"device", link.id},
                 {"leg", leg.id},
                 {"request", leg.request},
                 {"sid", leg.sid}});
  };

  // "peer" both ways between the two links of a leg.
  auto relay = [&server, sessions, ignored](Connection& link, std::string_view text,
                                            bool from_the_device) {
    auto read = from_the_device ? from_device_as<from_device::Peer>(text)
                                : from_viewer_as<from_viewer::Peer>(text);
    if (!read) return;
    auto it = sessions->legs.find(read->leg);
    const Leg* leg = it == sessions->legs.end() ? nullptr : &it->second;
    // The sender must be the end of the leg that its direction implies, so a link can't send into
    // a leg that isn't its own.
    if (!leg || (from_the_device ? leg->device : leg->viewer) != link.id)
      return ignored(link, "peer", "tramo desconocido");
    auto other = server.connection(from_the_device ? leg->viewer : leg->device);
    if (!other) return ignored(link, "peer", "el otro lado no está");
    if (from_the_device)
      send_message(server, *other, proto::ServerToViewer{to_viewer::Peer{read->leg, read->data}});
    else
      send_message(server, *other, proto::ServerToDevice{to_device::Peer{read->leg, read->data}});
    // Names the leg and both links but not the data, which the "sent" event of the forwarded
    // message already holds.
    server.emit({{"e", "relayed"}, {"leg", read->leg}, {"from", link.id}, {"to", other->id}});
  };
  device["peer"] = [relay](Connection& link, std::string_view text) { relay(link, text, true); };
  viewer["peer"] = [relay](Connection& link, std::string_view text) { relay(link, text, false); };

  // "ended" from one side ends the leg and tells the other side with the same reason.
  auto leg_event = [&server, sessions, end_side](Connection& link, std::string_view text,
                                                 bool from_the_device) {
    auto event = from_the_device ? from_device_as<from_device::LegEvent>(text)
                                 : from_viewer_as<from_viewer::LegEvent>(text);
    if (!event) return;
    // Parsed a second time to report the event's text as it was received, instead of the
    // enumerator it was read into.
    auto body = Json::parse(text, nullptr, false);
    Json e{{"e", "leg_event"},
           {"id", link.id},
           {"kind", link.kind},
           {"leg", event->leg},
           {"event", body.contains("event") ? body["event"] : Json()}};
    if (event->path) e["path"] = *event->path;
    if (event->reason) e["reason"] = *event->reason;
    server.emit(std::move(e));
    auto it = sessions->legs.find(event->leg);
    // The report above is made for any leg number, known or not. From here on, only an "ended"
    // about an existing leg changes state.
    if (event->event != proto::LegEvent::Ended || it == sessions->legs.end()) return;
    // A copy, because the leg is erased before the other side is told.
    const Leg leg = it->second;
    if ((from_the_device ? leg.device : leg.viewer) != link.id) return;
    sessions->legs.erase(it);
    end_side(from_the_device ? leg.viewer : leg.device, leg.id, event->reason.value_or("ended"),
             !from_the_device);
  };
  device["leg_event"] = [leg_event](Connection& link, std::string_view text) {
    leg_event(link, text, true);
  };
  viewer["leg_event"] = [leg_event](Connection& link, std::string_view text) {
    leg_event(link, text, false);
  };

  // A viewer that goes cancels its open requests; a device that goes ends its legs.
  server.on_gone().push_back([&server, sessions, end_side, refuse](Connection& link) {
    for (auto it = sessions->legs.begin(); it != sessions->legs.end();) {
      // Copied for use in the messages; the iterator moves on through the erase at the bottom or
      // the increment in the last branch, never both.
      const Leg leg = it->second;
      // An accepted leg stays when its viewer's link goes. It remains listed until its device ends
      // it or goes, or the "end" command removes it.
      if (link.kind == "viewer" && leg.viewer == link.id && !leg.accepted) {
        end_side(leg.device, leg.id, "cancelled", true);
      } else if (link.kind == "device" && leg.device == link.id) {
        auto v = server.connection(leg.viewer);
        // The same loss is told in two ways: a viewer still waiting gets its request refused,
        // while one already accepted gets an "end" for the leg.
        if (v && !leg.accepted)
          refuse(*v, leg.request, "offline");
        else if (v)
          end_side(leg.viewer, leg.id, "offline", false);
      } else {
        ++it;
        continue;
      }
      it = sessions->legs.erase(it);
    }
  });

  auto& commands = server.commands();
  // Queues a rule for the next connect requests (see ConnectRule).
  commands["connect_rule"] = [sessions](const nlohmann::json& c) {
    // Filled and checked in full before it is queued, so a command that fails leaves the queue as
    // it was.
    ConnectRule r;
    // A missing key and an explicit null both mean "not set".
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!c.contains(key) || c[key].is_null()) return std::nullopt;
      return c[key].get<std::string>();
    };
    r.refuse = text("refuse");
    r.delay_ms = c.value("delay_ms", 0u);
    if (c.contains("ticket")) {
      if (!c["ticket"].is_object()) throw CommandError("\"ticket\" ha de ser un objeto");
      r.ticket = c["ticket"];
      // Checked now because make_ticket reads these as integers later, inside a timer, where a
      // failure could no longer be the answer to this command.
      for (const char* key : {"iat_from_now", "exp_from_now"})
        if (r.ticket.contains(key) && !r.ticket[key].is_number_integer())
          throw CommandError(fmt::format("\"{}\" ha de ser un entero", key));
    }
    r.ticket_text = text("ticket_text");
    r.ticket_seed = text("ticket_seed");
    // An Ed25519 seed has 32 bytes, two hex digits each.
    if (r.ticket_seed && testing::from_hex(*r.ticket_seed).size() != 32)
      throw CommandError("\"ticket_seed\": 64 cifras hexadecimales");
    r.resume = text("resume");
    r.device_key = text("device_key");
    r.device_name = text("device_name");
    r.count = c.value("count", 1u);
    sessions->rules.push_back(std::move(r));
    return Json::object();
  };
  commands["clear_connect_rules"] = [sessions](const nlohmann::json&) {
    // Requests already waiting out a delay keep the copy of the rule they took.
    sessions->rules.clear();
    return Json::object();
  };
  // The server ends a leg: "end" {leg, reason} to "device", "viewer" or "both" (default).
  commands["end"] = [sessions, end_side](const nlohmann::json& c) {
    auto it = sessions->legs.find(c.value("leg", std::uint64_t{0}));
    if (it == sessions->legs.end()) throw CommandError("no hay tal tramo");
    const Leg leg = it->second;
    const std::string to = c.value("to", "both");
    const std::string reason = c.value("reason", "disabled");
    // Each test excludes one side, so any value other than "viewer" or "device" reaches both.
    if (to != "viewer") end_side(leg.device, leg.id, reason, true);
    if (to != "device") end_side(leg.viewer, leg.id, reason, false);
    // Removed even when one side alone was told; a later "peer" from either side is then ignored
    // as an unknown leg.
    sessions->legs.erase(it);
    return Json::object();
  };
  // Lists legs in order of their numbers. Requests held back by a delay aren't included, as they
  // have no leg yet.
  commands["legs"] = [sessions](const nlohmann::json&) {
    Json list = Json::array();
    for (const auto& [id, l] : sessions->legs)
      list.push_back({{"leg", id},
                      {"request", l.request},
                      {"viewer", l.viewer},
                      {"device", l.device},
                      {"sid", l.sid},
                      {"accepted", l.accepted}});
    return Json{{"legs", list}};
  };
}

}  // namespace tarvix::testserver
