#include "ChangeTracker.h"

#include <utility>

#include "EndpointNames.h"

namespace Halvane::Audio::Pulse {
namespace {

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

  Item(Kind k, ChangeTracker* t) : kind(k), tracker(t) {}
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() {
    // libpulse holds its own reference while it calls back, so this is safe from inside a reply.
    for (pa_operation* operation : operations) pa_operation_unref(operation);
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
  }
};

ChangeTracker::ChangeTracker(Notifier& notifier, Listener listener)
    : mNotifier(notifier), mListener(std::move(listener)) {}

ChangeTracker::~ChangeTracker() { Stop(); }

void ChangeTracker::Start(pa_context* context, bool reconnected) {
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
  // Subscribed before the picture is read, so nothing falls between the two; an event that the
  // picture already shows changes nothing when it is handled.
  if (pa_operation* subscribed = pa_context_subscribe(context, mask, nullptr, nullptr)) {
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
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    item = std::make_unique<Item>(Item::Kind::Server, this);
    item->Track(pa_context_get_server_info(context, &OnServerInfo, item.get()));
  } else if (facility == PA_SUBSCRIPTION_EVENT_CARD) {
    item = std::make_unique<Item>(Item::Kind::Refresh, this);
    item->Track(pa_context_get_sink_info_list(context, &OnSinkInfo, item.get()));
    item->Track(pa_context_get_source_info_list(context, &OnSourceInfo, item.get()));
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
  } else {
    return;
  }
  Push(std::move(item));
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

void ChangeTracker::OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* item = static_cast<Item*>(userdata);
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
