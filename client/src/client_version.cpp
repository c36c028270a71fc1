// The client library's version, sent at sign-in, in heartbeats and in the User-Agent.
namespace ostrel {
extern const char* const kClientVersion;
const char* const kClientVersion = "0.1.0";
}  // namespace ostrel
