#include "AudioServiceLog.h"

void AudioServiceLog::ServiceChanged(bool connected) {
  std::lock_guard<std::mutex> lock(mMutex);
  mLost = !connected;
  TellLocked();
}

void AudioServiceLog::HostIsListening() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mListening) return;
  mListening = true;
  TellLocked();
}

void AudioServiceLog::TellLocked() {
  // A loss and its return both seen before the host listened need no word.
  if (!mListening || mLost == mToldLost) return;
  mToldLost = mLost;
  mSink(mLost ? kLost : kBack);
}
