// The host's video transmission: one encoded frame as one dsps/dsfr message, cut into chunks of at most
// 4096 payload bytes, each chunk a frame of its own in its own envelope. The envelopes are encrypted from
// the frame's own bytes into batches that the video send thread writes while the next batch is sealed.
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace Ivra::Protocol::RDS {

namespace {
const Ivra::Logger::UnitLog s_log{L"Ivra_RDPHostConnection"};
}

uint32_t Ivra_RDPHostConnection::ElfHash(const uint8_t* bytes, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; ++i) {
        h = (h << 4) + bytes[i];
        const uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

void Ivra_RDPHostConnection::BuildVideoHeader(uint8_t out[kVideoHeaderSize], uint32_t displayId, uint32_t width,
                                              uint32_t height, uint64_t captureTimeMs, uint32_t codec,
                                              const uint8_t* frame, uint64_t frameSize) {
    PutBE32(out, 3);
    PutBE32(out + 4, displayId);
    PutBE32(out + 8, 0);
    PutBE32(out + 12, width);
    PutBE32(out + 16, height);
    PutBE64(out + 20, captureTimeMs);
    PutBE32(out + 28, width);
    PutBE32(out + 32, height);
    PutBE32(out + 36, codec);
    const size_t hashed = frame ? size_t(std::min<uint64_t>(80, frameSize)) : 0;
    PutBE64(out + 40, ElfHash(frame, hashed));
    PutBE64(out + 48, frameSize);
}

void Ivra_RDPHostConnection::SendVideoData(const uint8_t* data, uint64_t size, uint32_t codec, uint64_t captureTimeMs,
                                           uint32_t width, uint32_t height) {
    if (!m_IsConnected || m_IsClosing) {
        s_log.Detailed("Aborting sending video frame data because connection is closing...");
        return;
    }
    if (!data && size) return;
    // The frame block carries the message length in 32 bits.
    if (size > uint64_t(UINT32_MAX) - 104) {
        s_log.Normal("Video frame of %llu bytes is too large to send", (unsigned long long)size);
        return;
    }
    const uint32_t number = m_FrameCounter.fetch_add(1);
    const uint32_t clock = uint32_t(GetMonotonicTimeMs());

    uint8_t head[kRDSPacketHeaderSize + kVideoHeaderSize];
    IvraRDSPacketHeader header;
    BuildPacketHeader(header, number + 1, IvraRDSDisplayStreamType, IvraRDSVideoFrameSubtype);
    header.senderClock = clock;
    header.bodyLength = size + kVideoHeaderSize + kVideoTrailerSize;
    WritePacketHeader(head, header);
    BuildVideoHeader(head + kRDSPacketHeaderSize, m_StreamDisplayId, width, height, captureTimeMs, codec, data, size);
    uint8_t trailer[kVideoTrailerSize];
    PutBE32(trailer, 1);
    PutBE32(trailer + 4, 16);
    PutBE32(trailer + 8, clock);
    PutBE32(trailer + 12, 0);

    const uint64_t messageLength = size + kRDSPacketHeaderSize + kVideoHeaderSize + kVideoTrailerSize;
    uint64_t remaining = messageLength;
    uint64_t sentFrame = 0;
    size_t trailerPlaced = 0;
    // Each chunk: prefix and frame block, then the headers (first chunk), frame bytes and the trailer (or
    // the part of it that fits), encrypted straight from the frame.
    std::lock_guard<std::mutex> batch(m_VideoMutex);
    while (remaining > 0) {
        const size_t f = size_t(std::min<uint64_t>(remaining, kVideoChunkPayload));
        uint8_t blocks[kRDSPrefixSize + kRDSFrameBlockSize] = {};
        IvraRDSFrameBlock fb;
        fb.payloadLength = uint32_t(f);
        fb.messageLength = uint32_t(messageLength);
        fb.messageNumber = number;
        fb.extensionFlag = 0;
        WriteFrameBlock(blocks + kRDSPrefixSize, fb);
        Ivra_RDPPlainPiece pieces[4];
        size_t count = 0;
        pieces[count++] = {blocks, sizeof(blocks)};
        size_t pos = 0;
        size_t n;
        if (remaining == messageLength) {
            pieces[count++] = {head, sizeof(head)};
            pos = sizeof(head);
            n = size_t(std::min<uint64_t>(size, kVideoFirstChunkFrameBytes));
        } else {
            n = size_t(std::min<uint64_t>(f, size - sentFrame));
        }
        if (n) pieces[count++] = {data + sentFrame, n};
        pos += n;
        sentFrame += n;
        if (sentFrame == size) {
            const size_t t = std::min(f - pos, kVideoTrailerSize - trailerPlaced);
            if (t) pieces[count++] = {trailer + trailerPlaced, t};
            trailerPlaced += t;
        }
        remaining -= f;
        const bool queued = QueueVideoChunk(pieces, count, sizeof(blocks) + f);
        if (!queued || (remaining == 0 && !FlushVideoChunks(true))) {
            if (!queued) FlushVideoChunks(true);  // what was handed on is written (or dropped) before return
            const int error = queued ? m_VideoSendError.load() : errno;
            s_log.Normal("TCP Frame Abandoned with error = %d", error);
            debug_print(L"Ivra::Protocol::RDS::Ivra_RDPHostConnection::SendVideoData", __LINE__,
                        L"TCP Frame Abandoned with error = %d\n", error);
            return;
        }
    }
}

bool Ivra_RDPHostConnection::QueueVideoChunk(const Ivra_RDPPlainPiece* pieces, size_t count, size_t length) {
    if (length > kRDSPrefixSize + kRDSFrameBlockSize + kVideoChunkPayload) return false;
    if (m_VideoBatchChunks == kVideoBatchChunks && !FlushVideoChunks(false)) return false;
    if (!m_VideoBatch && !(m_VideoBatch = m_VideoSend.Batch())) return false;
    size_t written = 0;
    {
        std::lock_guard<std::mutex> lock(m_CryptoMutex);
        written = m_EncryptionSettings.Crypto().EncryptPieces(pieces, count, m_VideoBatch + m_VideoBatchUsed,
                                                              m_VideoSend.BatchCapacity() - m_VideoBatchUsed);
    }
    if (written == 0) {
        s_log.Normal("[%s] Video frame not sent: no session key", NameText().c_str());
        return false;
    }
    m_VideoBatchUsed += written;
    ++m_VideoBatchChunks;
    return true;
}

bool Ivra_RDPHostConnection::WriteVideoBatch(const uint8_t* bytes, size_t length) {
    const int written = SendTCPData(bytes, int32_t(length));
    if (written != int(length)) m_VideoSendError = errno;
    s_log.Detailed("SendTCPVideoData sent %d bytes to m_TCPCommunicationSocket %d", written,
                   m_TCPCommunicationSocket.load());
    return written == int(length);
}

bool Ivra_RDPHostConnection::FlushVideoChunks(bool frameEnd) {
    if (m_VideoBatch) m_VideoSend.Submit(m_VideoBatch, m_VideoBatchUsed);
    m_VideoBatch = nullptr;
    m_VideoBatchUsed = 0;
    m_VideoBatchChunks = 0;
    return frameEnd ? m_VideoSend.Finish() : true;
}

}  // namespace Ivra::Protocol::RDS
