#pragma once
// Which file of the program folder a manifest URL stands for, and whether the run can fetch it as
// that file at all. The run judges every [HTTP] entry this way before it touches anything, so that a
// list it could finish only in part is refused whole.
//
// A URL names a file when it is an absolute http or https URL with a host, a port from 1 to 65535
// and no user name or password (the client sends none), below the build's base URL (scheme, host
// and port as URLs compare them: the first two without regard to case, the port as a number; the
// path byte for byte), and its local name is not empty and does not end in a folder. The local name
// is the URL's path below the base, percent-decoded; its query and fragment are no part of it. As
// every earlier version removed every occurrence of the base URL from a URL to name its file, a
// further occurrence of the base in that path is removed too: for a URL that starts with the base
// and has no "%", "?" or "#", the name is what it has always been. A "%" escape must be two hex
// digits and must not decode to a control character, "/" or "\": the server would see a name of one
// folder level where the program folder got two, or a byte that no manifest line can hold.
// Plain C++: no system header, so that it is as cheap to call as to test.
#include <string>

// url as a message or a row may show it: the password it carries replaced by "***" ("user:***@host"),
// a user name without a password too ("***@host"). Anything else as it stands.
std::string UrlForDisplay(const std::string& url);

struct TLocalName {
    std::string name;     // the file's name in the program folder, where fault is empty
    std::string fault;    // why url stands for no file the run can fetch ("" where it does)
    std::string caption;  // what the file list shows for url: name, or where there is none what
                          // can be shown of it (the path below the base as written, or the URL
                          // for display)
};

// base: the build's base URL, an absolute http(s) URL ending in "/".
TLocalName LocalNameOf(const std::string& url, const std::string& base);

// Raises Exception "Update.ini: the [HTTP] entry "KEY=URL" FAULT", the URL for display, where the
// entry ("key=URL", as the INI reader gives it) stands for no file the run can fetch.
void CheckFileEntry(const std::string& entry, const std::string& base);
