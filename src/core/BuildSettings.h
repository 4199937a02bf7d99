#pragma once
// What a build fixes into the program: the CMake cache variables of the same names.

// The update folder on the maker's server.
extern const char* const UpdateBaseUrl;
// The Ed25519 public keys, in base64 and separated by commas (up to four), one of whose signatures
// Update.ini must carry; "" for none.
extern const char* const UpdatePublicKey;
// The product and the channel a format-2 manifest must name.
extern const char* const UpdateProduct;
extern const char* const UpdateChannel;
// The longest a download waits for the server's progress, in seconds.
extern const int UpdateStallSeconds;
// The low-speed limit: fewer than UpdateLowSpeedBytes in UpdateLowSpeedSeconds is a stall too.
extern const int UpdateLowSpeedBytes;
extern const int UpdateLowSpeedSeconds;
// The downloads follow the server's redirects (see THttpClient::FollowRedirects).
extern const bool UpdateFollowRedirects;
// The first wait before a replacement refused because another program holds the file is tried
// again, in milliseconds; each later wait is twice the one before.
extern const int UpdateHeldWaitMs;
