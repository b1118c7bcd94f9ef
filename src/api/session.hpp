#pragma once
// What the request pipeline needs of the signed-in session: the bearer token. The session store
// implements it, so the pipeline knows nothing of how sessions are kept.

#include <optional>
#include <string>

namespace tavik::api {

class SessionTokens {
public:
    virtual ~SessionTokens() = default;

    // The access token while the session holds a usable one; nullopt otherwise.
    virtual std::optional<std::string> access_token() const = 0;
};

}  // namespace tavik::api
