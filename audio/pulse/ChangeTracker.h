// Turns the server's change events into notifications and keeps the picture they add up to, from which
// the layer's reads are answered. An event names only what changed (a sink's index, "the server"), so
// each one is followed by a query; events and queries are kept in one queue and handled strictly in the
// order the server sent the events, whatever the replies carry. Runs on the mainloop thread, or with
// the mainloop lock held.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "DeviceID.h"
#include "EndpointNames.h"
#include "Notifier.h"

namespace Halvane::Audio::Pulse {

class ChangeTracker {
 public:
  // A waiter's mark in the queue; `done` is set (under the waiter's own lock) once everything before
  // it has been posted, or when the connection is lost.
  struct Barrier {
    bool done = false;
  };

  struct Listener {
    std::function<void(bool complete)> ready;     // the first picture of a connection is in, or failed
    std::function<void(Barrier&)> barrierPassed;  // also for barriers dropped with the connection
    std::function<void()> pictureChanged;         // after the picture took in what has been handled
  };

  ChangeTracker(Notifier& notifier, Listener listener);
  ~ChangeTracker();
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;

  // The context is ready: subscribes to its events and reads the whole picture. `reconnected` makes
  // the picture's differences from the last one known (and the defaults) be reported; onReady runs
  // once it is in. `api` is the mainloop's, for the connections that read the defaults on PipeWire.
  void Start(pa_context* context, pa_mainloop_api* api, bool reconnected);
  void OnEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index);
  void AddBarrier(pa_context* context, std::shared_ptr<Barrier> barrier);
  // Reads the defaults again, in turn with the events: on PipeWire through a short-lived connection
  // of its own (see ReadDefaults in the source), elsewhere through this one.
  void ReadDefaults(pa_context* context);
  // The context is gone: what is complete is still posted, the rest is dropped.
  void Stop() noexcept;

  // The picture keeps each direction in a slot of its own: 0 for output, 1 for input.
  static constexpr AudioDeviceDirection kSlotDirections[2] = {AudioDeviceDirection::Output,
                                                              AudioDeviceDirection::Input};
  static constexpr size_t Slot(AudioDeviceDirection direction) {
    return direction == AudioDeviceDirection::Input ? 1 : 0;
  }

  // The picture as of the last event handled, by slot; complete once `ready` has run. The default is
  // an ID ("output/" when there is none).
  std::vector<Endpoint> Endpoints(size_t slot) const;
  std::optional<Endpoint> Find(size_t slot, const std::string& id) const;
  const std::string& DefaultID(size_t slot) const { return mDefaults[slot]; }

 private:
  struct Item;
  class DefaultsReader;

  void Push(std::unique_ptr<Item> item);
  void Replied(Item* item) noexcept;
  void Flush() noexcept;
  void Apply(Item& item, std::vector<Notification>& out);
  void ApplySnapshot(Item& item, std::vector<Notification>& out);
  void ApplyLists(Item& item, std::vector<Notification>& out, bool report);
  void ApplyEndpoint(Item& item, std::vector<Notification>& out);
  void ApplyDefaults(Item& item, std::vector<Notification>& out, bool always);

  static void OnServerInfo(pa_context* context, const pa_server_info* info, void* item);
  static void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* item);
  static void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* item);
  // One sink or source of a reply (none at the end of a list), into the list of its slot.
  template <typename Info>
  static void OnEndpointInfo(Item* item, size_t slot, const Info* info, int eol);

  Notifier& mNotifier;
  Listener mListener;
  void OnClientEvent(pa_context* context, unsigned what, uint32_t index);
  void ReadDefaultsAfterClient();
  void ClientReadDone();
  static void OnClientInfo(pa_context* context, const pa_client_info* info, int eol, void* self);

  pa_mainloop_api* mApi = nullptr;
  bool mPipeWire = false;  // the server is PipeWire's PulseAudio interface (from the first picture)
  // On PipeWire: the clients whose going makes the defaults be read again (every client but the
  // readers, of this process or another).
  std::set<uint32_t> mWatchedClients;
  bool mClientRead = false;       // a read after a client went is under way
  bool mClientReadAgain = false;  // and another client went since it began
  std::deque<std::unique_ptr<Item>> mItems;
  // The picture: per slot, index -> endpoint; and the default IDs.
  std::array<std::map<uint32_t, Endpoint>, 2> mKnown;
  std::array<std::string, 2> mDefaults{MakeDeviceID(AudioDeviceDirection::Output, ""),
                                       MakeDeviceID(AudioDeviceDirection::Input, "")};
};

}  // namespace Halvane::Audio::Pulse
