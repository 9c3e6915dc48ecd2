// What a device session asks of the remote-desktop connection that carries it: its id, its stream
// connections and the pipeline that encodes for it. The connection delegate implements it; the session
// holds it without owning it (the delegate owns the session).
#pragma once

#include <memory>
#include <string>

namespace Ivra::Protocol::RDS {
class Ivra_RDPConnection;
class Ivra_RDPHostConnection;
}
namespace Ivra::Video {
class Ivra_EncoderPipeline;
}

class IvraRemoteDesktopLink {
public:
    virtual ~IvraRemoteDesktopLink() = default;
    virtual std::wstring remoteConnectionId() = 0;
    // The host connection while this machine streams to a viewer, else null. The caller's reference keeps
    // the connection alive while it uses it, also when the session replaces it meanwhile.
    virtual std::shared_ptr<Ivra::Protocol::RDS::Ivra_RDPHostConnection> remoteHostConnection() = 0;
    // The host connection, else the viewer connection, else null.
    virtual std::shared_ptr<Ivra::Protocol::RDS::Ivra_RDPConnection> remoteStreamConnection() = 0;
    // The pipeline that encodes the stream, or null.
    virtual Ivra::Video::Ivra_EncoderPipeline* remoteVideoPipeline() = 0;
};
