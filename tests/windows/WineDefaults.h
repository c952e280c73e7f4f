// The one way the Windows tests change Wine's defaults: the registry values of its PulseAudio
// driver (HKCU\Software\Wine\Drivers\winepulse.drv), written and then confirmed.
//
// Wine 8's default-device watcher waits on a one-shot registry watch, reads the four values, tells
// its clients what differs from its copy, and only then watches again. The server keeps no pending
// change for a watch that is not set, and skips a write of the value already there. So a write
// that lands between the watcher's read and its next watch is never told, and a test that waits
// for it waits in vain. Here each write waits until Wine has told the change to a notification
// client of the tests' own, registered before anything else listens; while it has not, a fresh
// number written to another value of the key wakes the watcher again.
#pragma once

#include <string>

// Makes `value` (DefaultOutput, DefaultVoiceOutput, DefaultInput or DefaultVoiceInput) name the
// endpoint and returns once Wine has told that change; a value Wine has already is not written.
// A change Wine does not tell within a few seconds is a test failure that names it.
// VELLORAN_WINE_HOLD_MS holds Wine's watcher that long in each call it makes to the tests' client,
// which widens the window in which a write goes untold.
void WriteWineDefault(const wchar_t* value, const std::wstring& endpoint);

// Registers the tests' client and waits until Wine's watcher runs, once per process: a write made
// before the watcher's first read becomes part of its copy and is never told. Call before anything
// else subscribes; WriteWineDefault calls it too.
void WatchWineDefaults();
