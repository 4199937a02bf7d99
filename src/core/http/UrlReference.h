#pragma once
// Where a redirect leads: its Location is a URL reference, read from the URL of the request it
// answers as a browser or curl reads a link (RFC 3986, section 5), so that a server's "/files/a",
// "../a", "?v=2" or "//cdn.example.com/a" means what it means to them.
#include <string>

// The absolute URL that reference names, read from base (an absolute URL): an absolute URL as it
// stands (its scheme may be any; whoever fetches it judges that); "//authority..." in base's scheme;
// "/path" on base's authority; a relative path from base's folder; an empty path keeps base's path,
// and its query too unless reference has one. "." and ".." segments are removed, above the root
// too. No fragment, of either, is kept: none is ever sent.
std::string ResolveUrlReference(const std::string& base, const std::string& reference);
