#pragma once

#include <cstddef>

namespace karv::desktop {

// What the control runtime needs of a running network service: stop it and
// look at it. stop() may be called at any time and more than once; every
// implementer's destructor calls it.
class RuntimeControlledService {
public:
    virtual ~RuntimeControlledService() = default;
    virtual void stop() = 0;
    // True while the service holds its listening or datagram socket.
    virtual bool running() const = 0;
    // Number of connected clients.
    virtual size_t clientCount() const = 0;
};

}  // namespace karv::desktop
