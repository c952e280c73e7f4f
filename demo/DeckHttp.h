// The virtual deck's HTTP side and its origin policy. The deck is a server on 127.0.0.1 and treats
// what comes in as hostile: it answers only requests addressed to itself by name and port (a page
// reached through DNS rebinding names another host), serves only regular files inside its folders,
// and opens WebSockets only for its own pages and for the plugin.
#pragma once

#include <string>

#include "HostSocket.h"

// 127.0.0.1 or localhost with the deck's port (which browsers leave out for 80).
bool IsDeckAuthority(const std::string& authority, int port);
// Whether the request names the deck as its host.
bool FromDeckHost(const HostSocket::Request& request, int port);
// Whether a WebSocket's Origin is one of the deck's pages.
bool FromDeckOrigin(const std::string& origin, int port);

// Browsers may only connect from the deck's own pages: "/deck" for the deck page, "/" for a
// settings page. The plugin sends no Origin at all; it may use "/" without one, and proves itself
// with its UUID when it registers. A refused handshake is answered 403.
bool AcceptWebSocket(const HostSocket::Request& request, int port);

// Answers a GET or HEAD: "/" is the deck's page, "/plugin/..." the plugin's bundle, anything else a
// file of the deck's page folder.
void ServeHttp(const HostSocket::Request& request, HostSocket::Response& response, const std::string& webDir,
               const std::string& bundleDir, int port);
