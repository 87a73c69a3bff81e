// The text of one upstream item as the configuration writes it (name_server, and the
// lists and files that name upstreams), split into its address and, for one asked over TLS,
// its port, certificate name and key pin. Text only: nothing here resolves or connects.
#pragma once

#include <string>
#include <string_view>

// The port of DNS over TLS, for an upstream item that names none.
inline constexpr int DNS_OVER_TLS_PORT = 853;
// One upstream item of the configuration split into its address text and, when it asks
// for TLS, the rest:
//
//     ADDRESS[@PORT][#NAME][^sha256/BASE64]      192.0.2.53@853#dns.example
//
// An item asks for TLS when it carries a name or a pin (it must carry one of them: strict
// TLS needs something to verify); the port is 853 unless given. A pin is the base64 of the
// SHA-256 of the server's public key (SubjectPublicKeyInfo), its final '=' optional; with
// a pin the name is only
// sent (SNI) and the pin alone decides, so a self-signed server can be used.
struct upstream_item {
    std::string_view address;  // the address text, as written (not checked here)
    bool tls = false;
    int port = DNS_OVER_TLS_PORT;
    std::string name;          // lower case, no trailing dot
    std::string pin;           // BASE64 with its final '=', without "sha256/"
};
// Splits item (no blanks around it). An item with none of '@', '#', '^' is a plain one
// (tls false, address the whole item). False, with *why set ("the TLS name \"..\" is no
// host name", ...), when the TLS part is not usable.
bool parse_upstream_item(std::string_view item, upstream_item* out, std::string* why);

