#include "VolumeSetter.h"

#include <exception>
#include <utility>

#include "AudioDevices.h"

VolumeSetter::VolumeSetter(std::function<void(const Result&)> done, SetFunction set)
    : mDone(std::move(done)), mSet(set ? std::move(set) : SetFunction(Halvane::Audio::SetAudioDeviceVolume)),
      mThread([this] { Run(); }) {}

VolumeSetter::~VolumeSetter() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  mWake.notify_all();
  mThread.join();
}

void VolumeSetter::Set(const std::string& id, float volume, std::uint64_t request) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto [waiting, added] = mWaiting.insert_or_assign(id, Ask{volume, request});
    if (added) mOrder.push_back(waiting->first);
  }
  mWake.notify_one();
}

void VolumeSetter::Run() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mWake.wait(lock, [this] { return mStopping || !mOrder.empty(); });
    if (mStopping) return;
    Result result;
    result.id = std::move(mOrder.front());
    mOrder.pop_front();
    const auto waiting = mWaiting.find(result.id);
    const Ask ask = waiting->second;
    mWaiting.erase(waiting);
    result.request = ask.request;
    // Asks for this device that come meanwhile wait for the next round.
    lock.unlock();
    try {
      mSet(result.id, ask.volume);
    } catch (const Halvane::Audio::device_not_available_error&) {
      result.failure = Failure::Unavailable;
    } catch (const Halvane::Audio::operation_not_supported_error&) {
      result.failure = Failure::Unavailable;
    } catch (const std::exception& error) {
      result.failure = Failure::Service;
      result.what = error.what();
    } catch (...) {
      result.failure = Failure::Service;
      result.what = "an error of unknown kind";
    }
    try {
      mDone(result);
    } catch (...) {
    }
    lock.lock();
  }
}
