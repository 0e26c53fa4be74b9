// The parts of a soap:address location: the origin the client reached and the service's path.
#pragma once

#include <string>

// An absolute URL path of RFC 3986 characters (no query, no fragment, no authority).
bool valid_url_path(const std::string& path);

bool valid_port(const std::string& port);

// host or host:port, as a URL's authority carries it (no user information).
bool valid_authority(const std::string& authority);

// The host and proto of the first element of a Forwarded header, each kept only when it is valid
// (empty otherwise).
void read_forwarded(const char* header, std::string& host, std::string& proto);

// The address the request itself reached, for when no valid Forwarded value names another one.
bool valid_server_address(const char* address);

// The path of a location: of an absolute URL, or the location itself when it is a path (empty when
// it has none).
std::string url_path(const std::string& url);

// True when the two paths are the same but for letter case, as the module compares its paths.
bool same_path(const std::string& a, const std::string& b);
