#include "ChangeTracker.h"

#include <cstring>
#include <utility>

#include "EndpointNames.h"

namespace Halvane::Audio::Pulse {
namespace {

constexpr auto kSubscriptionMask = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);

// Marks the connections that read the defaults, so that their going makes no other read.
constexpr const char* kReaderProperty = "velloran.reads-defaults";

// How long a connection that reads the defaults may take.
constexpr pa_usec_t kReadTimeout = 2 * PA_USEC_PER_SEC;

// Drops a context from outside its own callbacks.
void ReleaseLater(pa_mainloop_api* api, pa_context* context) {
  pa_defer_event* later = api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* event, void* c) {
        a->defer_free(event);
        pa_context_unref(static_cast<pa_context*>(c));
      },
      context);
  if (!later) pa_context_unref(context);
}

std::string NameOrEmpty(const char* name) { return name ? name : ""; }

EndpointFacts Facts(const char* name, const char* description, const pa_proplist* properties) {
  EndpointFacts facts;
  facts.name = NameOrEmpty(name);
  facts.description = NameOrEmpty(description);
  for (const char* key : gIdentityProperties) {
    if (const char* value = properties ? pa_proplist_gets(properties, key) : nullptr) facts.properties[key] = value;
  }
  return facts;
}

// Sinks and sources carry the same fields that a record is made of.
template <typename Info>
Endpoint FromInfo(AudioDeviceDirection direction, const Info& info) {
  EndpointFacts facts = Facts(info.name, info.description, info.proplist);
  if (const auto* port = info.active_port) {
    facts.hasActivePort = true;
    facts.activePortDescription = NameOrEmpty(port->description);
    facts.activePortUnplugged = port->available == PA_PORT_AVAILABLE_NO;
  }
  Endpoint endpoint;
  endpoint.info = DescribeEndpoint(direction, facts);
  endpoint.muted = info.mute != 0;
  endpoint.channelVolumes.assign(info.volume.values, info.volume.values + info.volume.channels);
  endpoint.volume = static_cast<float>(static_cast<double>(pa_cvolume_max(&info.volume)) / PA_VOLUME_NORM);
  return endpoint;
}

}  // namespace

// A connection of its own that reads the server's defaults once and goes. PipeWire's PulseAudio
// interface answers each client's reads and sends its change events from that client's own copy of
// the session manager's defaults, and a copy can stop being told of changes (ReadDefaults); a copy
// made for a new connection is whole.
//
// The connection is never dropped before the server has accepted it or failed it: a client that gives
// up while PipeWire binds its copy is what makes PipeWire stop updating the copies. So an item that
// stops waiting (its time is up, or it is dropped with the main connection) leaves the reader behind,
// and the reader ends itself once its connection is settled.
class ChangeTracker::DefaultsReader {
 public:
  DefaultsReader(ChangeTracker* tracker, Item* item) : mTracker(tracker), mApi(tracker->mApi), mItem(item) {}
  DefaultsReader(const DefaultsReader&) = delete;
  DefaultsReader& operator=(const DefaultsReader&) = delete;

  // Replies to the item once, with the defaults or as failed; at once when no connection can start.
  void Start();
  // The item no longer waits; the reader ends now or once its connection is settled.
  void Detach() noexcept;

 private:
  ~DefaultsReader() { Close(); }
  void Reply(const pa_server_info* info) noexcept;  // the last thing a caller does: it may end this
  void Close() noexcept;
  void CloseAndEndIfDetached() noexcept;            // likewise the last thing

  static void OnState(pa_context* context, void* self);
  static void OnInfo(pa_context* context, const pa_server_info* info, void* self);
  static void OnTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

  ChangeTracker* mTracker;
  pa_mainloop_api* mApi;
  Item* mItem;  // until detached
  pa_context* mContext = nullptr;
  pa_operation* mOperation = nullptr;
  pa_time_event* mTimer = nullptr;
  bool mReplied = false;
  bool mSettled = false;  // the server accepted or failed the connection (or it never started)
};

struct ChangeTracker::Item {
  // Refresh reads every sink and source again: a card's port was plugged or unplugged, which changes
  // its endpoints' state without an event of their own.
  enum class Kind { Snapshot, Refresh, Endpoint, Removed, Server, Barrier };

  Kind kind = Kind::Server;
  ChangeTracker* tracker = nullptr;
  size_t direction = 0;  // the slot
  uint32_t index = PA_INVALID_INDEX;
  bool reconnected = false;
  int pending = 0;  // replies still to come
  bool failed = false;
  std::vector<pa_operation*> operations;

  bool haveDefaults = false;
  std::array<std::string, 2> defaults;                              // sink and source names
  std::array<std::vector<std::pair<uint32_t, Endpoint>>, 2> lists;  // Snapshot, Refresh; by slot
  std::optional<Endpoint> endpoint;                                 // Endpoint
  std::shared_ptr<Barrier> barrier;
  DefaultsReader* reader = nullptr;                                 // Server, on PipeWire
  bool afterClient = false;                                         // read because a client went

  Item(Kind k, ChangeTracker* t) : kind(k), tracker(t) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() {
    // libpulse holds its own reference while it calls back, so this is safe from inside a reply.
    for (pa_operation* operation : operations) pa_operation_unref(operation);
    if (reader) reader->Detach();
  }

  void Track(pa_operation* operation) {
    if (!operation) {
      failed = true;
      return;
    }
    operations.push_back(operation);
    ++pending;
  }

  void Cancel() {
    for (pa_operation* operation : operations) {
      if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    }
    if (reader) reader->Detach();
    reader = nullptr;
  }
};

void ChangeTracker::DefaultsReader::Start() {
  pa_proplist* properties = pa_proplist_new();
  if (properties) {
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Velloran");
    pa_proplist_sets(properties, kReaderProperty, "1");
    mContext = pa_context_new_with_proplist(mApi, "Velloran", properties);
    pa_proplist_free(properties);
  }
  if (!mContext) {
    mSettled = true;
    Reply(nullptr);
    return;
  }
  pa_context_set_state_callback(mContext, &OnState, this);
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, kReadTimeout);
  mTimer = mApi->time_new(mApi, &when, &OnTimeout, this);
  // Found as the main connection finds its server, and never started.
  if (pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    mSettled = true;
    Reply(nullptr);
  } else if (!mTimer) {
    Reply(nullptr);
  }
}

void ChangeTracker::DefaultsReader::Detach() noexcept {
  mItem = nullptr;
  if (mTimer) {
    mApi->time_free(mTimer);
    mTimer = nullptr;
  }
  if (mSettled) delete this;
}

void ChangeTracker::DefaultsReader::Reply(const pa_server_info* info) noexcept {
  if (mReplied || !mItem) return;
  mReplied = true;
  Item* item = mItem;
  if (item->afterClient) {
    try {
      mTracker->ClientReadDone();
    } catch (...) {
      // Out of memory: the read that was due is not made.
    }
  }
  try {
    if (info) {
      item->defaults = {DefaultEndpointName(info->default_sink_name), DefaultEndpointName(info->default_source_name)};
      item->haveDefaults = true;
    } else {
      item->failed = true;
    }
  } catch (...) {
    item->failed = true;
  }
  item->tracker->Replied(item);
}

void ChangeTracker::DefaultsReader::Close() noexcept {
  if (mTimer) {
    mApi->time_free(mTimer);
    mTimer = nullptr;
  }
  if (mOperation) {
    if (pa_operation_get_state(mOperation) == PA_OPERATION_RUNNING) pa_operation_cancel(mOperation);
    pa_operation_unref(mOperation);
    mOperation = nullptr;
  }
  if (mContext) {
    pa_context_set_state_callback(mContext, nullptr, nullptr);
    pa_context_disconnect(mContext);
    ReleaseLater(mApi, mContext);
    mContext = nullptr;
  }
}

void ChangeTracker::DefaultsReader::CloseAndEndIfDetached() noexcept {
  Close();
  if (!mItem) delete this;
}

void ChangeTracker::DefaultsReader::OnState(pa_context* context, void* userdata) {
  auto* self = static_cast<DefaultsReader*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      self->mSettled = true;
      if (self->mItem && !self->mReplied) {
        self->mOperation = pa_context_get_server_info(context, &OnInfo, self);
        if (!self->mOperation) self->Reply(nullptr);
      } else {
        self->CloseAndEndIfDetached();
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      self->mSettled = true;
      if (self->mItem) {
        self->Close();
        self->Reply(nullptr);
      } else {
        self->CloseAndEndIfDetached();
      }
      break;
    default:
      break;
  }
}

void ChangeTracker::DefaultsReader::OnInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<DefaultsReader*>(userdata);
  // libpulse holds its own reference while it calls back.
  pa_operation_unref(self->mOperation);
  self->mOperation = nullptr;
  self->Reply(info);  // copies what it needs before the item lets this reader go
}

void ChangeTracker::DefaultsReader::OnTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                              void* userdata) {
  auto* self = static_cast<DefaultsReader*>(userdata);
  api->time_free(event);
  self->mTimer = nullptr;
  self->Reply(nullptr);
}

ChangeTracker::ChangeTracker(Notifier& notifier, Listener listener)
    : mNotifier(notifier), mListener(std::move(listener)) {}

ChangeTracker::~ChangeTracker() { Stop(); }

void ChangeTracker::Start(pa_context* context, pa_mainloop_api* api, bool reconnected) {
  mWatchedClients.clear();
  mClientRead = mClientReadAgain = false;
  mApi = api;
  mPipeWire = false;
  // Subscribed before the picture is read, so nothing falls between the two; an event that the
  // picture already shows changes nothing when it is handled.
  if (pa_operation* subscribed = pa_context_subscribe(context, kSubscriptionMask, nullptr, nullptr)) {
    pa_operation_unref(subscribed);
  }
  auto item = std::make_unique<Item>(Item::Kind::Snapshot, this);
  item->reconnected = reconnected;
  item->Track(pa_context_get_server_info(context, &OnServerInfo, item.get()));
  item->Track(pa_context_get_sink_info_list(context, &OnSinkInfo, item.get()));
  item->Track(pa_context_get_source_info_list(context, &OnSourceInfo, item.get()));
  Push(std::move(item));
}

void ChangeTracker::OnEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index) {
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  std::unique_ptr<Item> item;
  bool mayMoveDefault = false;  // a device came or went, or a card's port was plugged or unplugged
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    ReadDefaults(context);
    return;
  } else if (facility == PA_SUBSCRIPTION_EVENT_CARD) {
    item = std::make_unique<Item>(Item::Kind::Refresh, this);
    item->Track(pa_context_get_sink_info_list(context, &OnSinkInfo, item.get()));
    item->Track(pa_context_get_source_info_list(context, &OnSourceInfo, item.get()));
    mayMoveDefault = true;
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
    item = std::make_unique<Item>(what == PA_SUBSCRIPTION_EVENT_REMOVE ? Item::Kind::Removed : Item::Kind::Endpoint,
                                  this);
    item->direction = Slot(sink ? AudioDeviceDirection::Output : AudioDeviceDirection::Input);
    item->index = index;
    if (item->kind == Item::Kind::Endpoint) {
      item->Track(sink ? pa_context_get_sink_info_by_index(context, index, &OnSinkInfo, item.get())
                       : pa_context_get_source_info_by_index(context, index, &OnSourceInfo, item.get()));
    }
    mayMoveDefault = what != PA_SUBSCRIPTION_EVENT_CHANGE;
  } else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
    OnClientEvent(context, what, index);
    return;
  } else {
    return;
  }
  Push(std::move(item));
  // The session manager may move a default then, and on PipeWire the change event of that can fail
  // to come; the defaults are read after the event.
  if (mayMoveDefault && mPipeWire) ReadDefaults(context);
}

// PipeWire's PulseAudio interface keeps, for each client, a copy of the session manager's defaults,
// and answers the client's reads and sends it change events from that copy. In PipeWire 0.3.65 a
// change made while another client binds the session manager's metadata reaches only that client's
// copy, and once a client gave up while binding it no change reaches any existing copy again. The
// defaults are then read through a new connection, whose copy is whole: on each change event of the
// server, after a device came or went, after another client went (it may have been binding them
// while a default changed; that is how a change from pactl or wpctl is seen when no event tells of
// it), and when a default set here is not told in time.
void ChangeTracker::ReadDefaults(pa_context* context) {
  auto item = std::make_unique<Item>(Item::Kind::Server, this);
  if (mPipeWire) {
    item->pending = 1;
    item->reader = new DefaultsReader(this, item.get());
    item->reader->Start();
  } else {
    item->Track(pa_context_get_server_info(context, &OnServerInfo, item.get()));
  }
  Push(std::move(item));
}

// Subscribed to on PipeWire only (OnServerInfo). A client that comes is asked whether it is a reader;
// one that went before it could be asked is not watched: the question is answered within one round
// trip, and a client that lives shorter than that changed no default.
void ChangeTracker::OnClientEvent(pa_context* context, unsigned what, uint32_t index) {
  if (what == PA_SUBSCRIPTION_EVENT_NEW) {
    // The tracker outlives the connection, whose end cancels the query.
    if (pa_operation* query = pa_context_get_client_info(context, index, &OnClientInfo, this)) {
      pa_operation_unref(query);
    }
  } else if (what == PA_SUBSCRIPTION_EVENT_REMOVE && mWatchedClients.erase(index) != 0) {
    ReadDefaultsAfterClient();
  }
}

void ChangeTracker::OnClientInfo(pa_context*, const pa_client_info* info, int, void* userdata) {
  if (!info || pa_proplist_contains(info->proplist, kReaderProperty)) return;
  try {
    static_cast<ChangeTracker*>(userdata)->mWatchedClients.insert(info->index);
  } catch (...) {
    // Out of memory: its going is not followed.
  }
}

// One read at a time: clients that went while it was under way make one more after it.
void ChangeTracker::ReadDefaultsAfterClient() {
  if (mClientRead) {
    mClientReadAgain = true;
    return;
  }
  auto item = std::make_unique<Item>(Item::Kind::Server, this);
  item->afterClient = true;
  item->pending = 1;
  item->reader = new DefaultsReader(this, item.get());
  mClientRead = true;
  item->reader->Start();
  Push(std::move(item));
}

void ChangeTracker::ClientReadDone() {
  mClientRead = false;
  if (mClientReadAgain) {
    mClientReadAgain = false;
    ReadDefaultsAfterClient();
  }
}

void ChangeTracker::AddBarrier(pa_context* context, std::shared_ptr<Barrier> barrier) {
  auto item = std::make_unique<Item>(Item::Kind::Barrier, this);
  item->barrier = std::move(barrier);
  // A round trip: its reply comes after every event the server sent before it.
  item->Track(pa_context_get_server_info(context, &OnServerInfo, item.get()));
  Push(std::move(item));
}

std::vector<Endpoint> ChangeTracker::Endpoints(size_t slot) const {
  std::vector<Endpoint> endpoints;
  endpoints.reserve(mKnown[slot].size());
  for (const auto& entry : mKnown[slot]) endpoints.push_back(entry.second);
  return endpoints;
}

std::optional<Endpoint> ChangeTracker::Find(size_t slot, const std::string& id) const {
  for (const auto& entry : mKnown[slot]) {
    if (entry.second.info.id == id) return entry.second;
  }
  return std::nullopt;
}

void ChangeTracker::Stop() noexcept {
  Flush();
  for (auto& item : mItems) {
    item->Cancel();
    try {
      if (item->barrier) mListener.barrierPassed(*item->barrier);
    } catch (...) {
      // The waiter gives up at its deadline instead.
    }
  }
  mItems.clear();
}

void ChangeTracker::Push(std::unique_ptr<Item> item) {
  mItems.push_back(std::move(item));
  Flush();
}

void ChangeTracker::Replied(Item* item) noexcept {
  if (--item->pending == 0) Flush();
}

// Runs inside libpulse's callbacks, which nothing may unwind into.
void ChangeTracker::Flush() noexcept {
  try {
    std::vector<Notification> out;
    bool applied = false;
    while (!mItems.empty() && mItems.front()->pending == 0) {
      std::unique_ptr<Item> item = std::move(mItems.front());
      mItems.pop_front();
      Apply(*item, out);
      applied = true;
    }
    mNotifier.Post(std::move(out));
    if (applied) mListener.pictureChanged();
  } catch (...) {
    // Out of memory: the changes not yet posted are lost, the picture stays as far as it got.
  }
}

void ChangeTracker::Apply(Item& item, std::vector<Notification>& out) {
  switch (item.kind) {
    case Item::Kind::Snapshot:
      ApplySnapshot(item, out);
      mNotifier.Post(std::move(out));
      out.clear();
      mListener.ready(!item.failed);
      break;
    case Item::Kind::Refresh:
      if (!item.failed) ApplyLists(item, out, true);
      break;
    case Item::Kind::Endpoint:
      ApplyEndpoint(item, out);
      break;
    case Item::Kind::Removed: {
      auto& known = mKnown[item.direction];
      auto it = known.find(item.index);
      if (it == known.end()) break;
      Notification n;
      n.kind = Notification::Kind::Plugged;
      n.direction = kSlotDirections[item.direction];
      n.id = it->second.info.id;
      n.plugEvent = AudioDevicePlugEvent::Removed;
      out.push_back(std::move(n));
      known.erase(it);
      break;
    }
    case Item::Kind::Server:
      ApplyDefaults(item, out, false);
      break;
    case Item::Kind::Barrier:
      mNotifier.Post(std::move(out));
      out.clear();
      mListener.barrierPassed(*item.barrier);
      break;
  }
}

namespace {

Notification About(Notification::Kind kind, size_t direction, const std::string& id) {
  Notification n;
  n.kind = kind;
  n.direction = ChangeTracker::kSlotDirections[direction];
  n.id = id;
  return n;
}

Notification Plug(size_t direction, const std::string& id, AudioDevicePlugEvent event) {
  Notification n = About(Notification::Kind::Plugged, direction, id);
  n.plugEvent = event;
  return n;
}

Notification Mute(size_t direction, const std::string& id, bool muted) {
  Notification n = About(Notification::Kind::MuteChanged, direction, id);
  n.muted = muted;
  return n;
}

Notification Volume(size_t direction, const std::string& id, float volume) {
  Notification n = About(Notification::Kind::VolumeChanged, direction, id);
  n.volume = volume;
  return n;
}

// What of an endpoint is told when it changes: a change of balance alone changes no volume.
void TellChanges(size_t direction, const Endpoint& before, const Endpoint& after, std::vector<Notification>& out) {
  if (before.muted != after.muted) out.push_back(Mute(direction, after.info.id, after.muted));
  if (before.volume != after.volume) out.push_back(Volume(direction, after.info.id, after.volume));
}

}  // namespace

void ChangeTracker::ApplySnapshot(Item& item, std::vector<Notification>& out) {
  if (item.failed) return;  // keep the last picture; the connection starts over
  ApplyLists(item, out, item.reconnected);
  // The first picture of the process is no change; a later one tells what changed meanwhile.
  if (item.reconnected) {
    ApplyDefaults(item, out, true);
  } else {
    std::vector<Notification> unreported;
    ApplyDefaults(item, unreported, true);
  }
}

// With `report`, what differs from the picture is told as if it had been seen happening.
void ChangeTracker::ApplyLists(Item& item, std::vector<Notification>& out, bool report) {
  for (size_t d = 0; d < 2; ++d) {
    std::map<std::string, Endpoint> before;
    for (const auto& entry : mKnown[d]) before.emplace(entry.second.info.id, entry.second);
    std::map<uint32_t, Endpoint> known;
    std::map<std::string, Endpoint> after;
    for (auto& [index, endpoint] : item.lists[d]) {
      after.emplace(endpoint.info.id, endpoint);
      known[index] = std::move(endpoint);
    }
    mKnown[d] = std::move(known);
    if (!report) continue;
    for (const auto& [id, endpoint] : after) {
      auto it = before.find(id);
      if (it == before.end()) {
        out.push_back(Plug(d, id, AudioDevicePlugEvent::Added));
      } else {
        TellChanges(d, it->second, endpoint, out);
      }
    }
    for (const auto& entry : before) {
      if (after.count(entry.first) == 0) out.push_back(Plug(d, entry.first, AudioDevicePlugEvent::Removed));
    }
  }
}

void ChangeTracker::ApplyEndpoint(Item& item, std::vector<Notification>& out) {
  // Not found: it went again already (its removal follows), or it is a monitor source.
  if (!item.endpoint) return;
  const Endpoint& endpoint = *item.endpoint;
  auto& known = mKnown[item.direction];
  auto it = known.find(item.index);
  if (it == known.end()) {
    out.push_back(Plug(item.direction, endpoint.info.id, AudioDevicePlugEvent::Added));
    known.emplace(item.index, endpoint);
    return;
  }
  if (it->second.info.id != endpoint.info.id) {
    out.push_back(Plug(item.direction, it->second.info.id, AudioDevicePlugEvent::Removed));
    out.push_back(Plug(item.direction, endpoint.info.id, AudioDevicePlugEvent::Added));
  } else {
    TellChanges(item.direction, it->second, endpoint, out);
  }
  it->second = endpoint;
}

void ChangeTracker::ApplyDefaults(Item& item, std::vector<Notification>& out, bool always) {
  if (!item.haveDefaults) return;
  for (size_t d = 0; d < 2; ++d) {
    std::string id = MakeDeviceID(kSlotDirections[d], item.defaults[d]);
    if (!always && id == mDefaults[d]) continue;
    Notification n;
    n.kind = Notification::Kind::DefaultChanged;
    n.direction = kSlotDirections[d];
    n.id = id;
    out.push_back(std::move(n));
    mDefaults[d] = std::move(id);
  }
}

// The replies. Nothing may unwind into libpulse; a reply that cannot be recorded counts as failed.

void ChangeTracker::OnServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* item = static_cast<Item*>(userdata);
  try {
    if (info) {
      item->defaults = {DefaultEndpointName(info->default_sink_name), DefaultEndpointName(info->default_source_name)};
      item->haveDefaults = true;
      if (item->kind == Item::Kind::Snapshot) {
        ChangeTracker* tracker = item->tracker;
        tracker->mPipeWire = info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
        // On PipeWire the clients' going is followed too (ReadDefaults).
        if (tracker->mPipeWire) {
          const auto mask = static_cast<pa_subscription_mask_t>(kSubscriptionMask | PA_SUBSCRIPTION_MASK_CLIENT);
          if (pa_operation* subscribed = pa_context_subscribe(context, mask, nullptr, nullptr)) {
            pa_operation_unref(subscribed);
          }
        }
      }
    } else {
      item->failed = true;
    }
  } catch (...) {
    item->failed = true;
  }
  item->tracker->Replied(item);
}

// A reply's entry is made into an endpoint here; what cannot be recorded fails the item.
template <typename Info>
void ChangeTracker::OnEndpointInfo(Item* item, size_t slot, const Info* info, int eol) {
  if (info) {
    try {
      Endpoint endpoint = FromInfo(kSlotDirections[slot], *info);
      if (item->kind == Item::Kind::Snapshot || item->kind == Item::Kind::Refresh) {
        item->lists[slot].emplace_back(info->index, std::move(endpoint));
      } else {
        item->endpoint = std::move(endpoint);
      }
    } catch (...) {
      item->failed = true;
    }
    return;
  }
  if (eol < 0 && item->kind != Item::Kind::Endpoint) item->failed = true;
  item->tracker->Replied(item);
}

void ChangeTracker::OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  OnEndpointInfo(static_cast<Item*>(userdata), Slot(AudioDeviceDirection::Output), info, eol);
}

void ChangeTracker::OnSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  // Monitors of sinks are not input devices.
  if (info && info->monitor_of_sink != PA_INVALID_INDEX) return;
  OnEndpointInfo(static_cast<Item*>(userdata), Slot(AudioDeviceDirection::Input), info, eol);
}

}  // namespace Halvane::Audio::Pulse
