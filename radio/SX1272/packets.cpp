// Frames on the air: receiving with a time-out and the node-address filter,
// sending, and the acknowledgement exchange.
#include "SX1272.h"
#include "arduPi.h"
#include "internal.h"

#include <cstdio>
#include <cstring>

using namespace sx1272_internal;

namespace {

// The high nibble of the type byte gives the kind of frame and bit 3 asks for an acknowledgement.
// A data frame that wants one therefore carries 0x18, and shifting it right by 4 still gives 1,
// the data kind.
constexpr uint8_t kTypeData = 0x10;
constexpr uint8_t kTypeAck = 0x20;
constexpr uint8_t kTypeAckRequested = 0x08;

} // namespace

// Polls `reg` until one of the `mask` bits is set or the deadline passes;
// `pause` sleeps 1 ms between reads. Returns the last value read.
uint8_t SX1272::waitFlag(uint8_t reg, uint8_t mask, uint32_t deadline, bool pause) {
    // The register is read once before the deadline is checked, so a flag that is already set is
    // seen even when no time is left. A time-out is not reported as such: callers must test the
    // returned value against the mask again.
    uint8_t value = readRegister(reg);
    while (!(value & mask) && beforeDeadline(deadline)) {
        if (pause) delay(1);
        value = readRegister(reg);
    }
    return value;
}

// ---------------------------------------------------------------------------
// Reception

int8_t SX1272::receive() {
    // Clearing the frame also wipes its data pointer, which is why that is set again right after.
    // The zeroed fields matter later: getPacket() leaves src and seq alone when it rejects the
    // frame type.
    std::memset(&rxFrame, 0, sizeof rxFrame);
    rxFrame.data = payloadBuffer;

    writeRegister(REG_PA_RAMP, 0x08);
    writeRegister(REG_LNA, 0x23); // maximum gain with boost
    writeRegister(REG_FIFO_ADDR_PTR, 0x00);
    // Symbols last longer as the spreading factor rises, so SF 10 to 12 get a time-out of fewer
    // symbols than the faster factors.
    writeRegister(REG_SYMB_TIMEOUT_LSB, spreadingFactor >= SF_10 && spreadingFactor <= SF_12 ? 5 : 8);
    writeRegister(REG_FIFO_RX_BYTE_ADDR, 0x00);

    int8_t state;
    if (loraModem) {
        // The length must be set before receive mode is entered: setPacketLength() goes through
        // standby, then puts the earlier mode back and waits 250 ms. A failed read-back gives 1
        // here, but the receiver is started all the same.
        state = setPacketLength(MAX_LENGTH);
        writeRegister(REG_OP_MODE, LORA_RX_MODE);
    } else {
        state = setPacketLength();
        writeRegister(REG_OP_MODE, FSK_RX_MODE);
    }
    return state;
}

bool SX1272::availableData(uint16_t wait) {
    // One deadline covers both waits below, so polling for the first byte only gets what the
    // header wait left over.
    const uint32_t deadline = static_cast<uint32_t>(millis()) + wait;
    bool seen = false;
    if (loraModem) {
        // The header flag rises before the payload is complete. Once the byte address register
        // moves off zero, the destination can be read while the rest of the frame is still
        // arriving.
        seen = waitFlag(REG_IRQ_FLAGS, IRQ_VALID_HEADER, deadline, true) & IRQ_VALID_HEADER;
        if (seen) {
            uint8_t count = readRegister(REG_FIFO_RX_BYTE_ADDR);
            while (count == 0 && beforeDeadline(deadline))
                count = readRegister(REG_FIFO_RX_BYTE_ADDR);
            if (count != 0) rxDestination = readRegister(REG_FIFO);
        }
    } else {
        seen = waitFlag(REG_FSK_IRQ_FLAGS2, FSK_IRQ_PAYLOAD_READY, deadline, true) & FSK_IRQ_PAYLOAD_READY;
        if (seen) rxDestination = readRegister(REG_FIFO);
    }

    // On a match the receiver is left running, because getPacket() still has to wait for the end
    // of the frame. On a time-out or a foreign address it is stopped, and receive() must be called
    // before listening again.
    const bool forMe = seen && (rxDestination == nodeAddress || rxDestination == BROADCAST_0 || rawMode);
    if (!forMe) writeRegister(REG_OP_MODE, standbyMode());
    return forMe;
}

int8_t SX1272::getPacket(uint16_t wait) {
    const uint32_t deadline = static_cast<uint32_t>(millis()) + wait;
    // The result starts as 2, a time-out. It becomes 3 for a CRC error or an unknown frame type, 0
    // for a good frame and 5 for a good frame that wants an acknowledgement.
    int8_t state = 2;
    bool accepted = false;

    if (loraModem) {
        const uint8_t flags = waitFlag(REG_IRQ_FLAGS, IRQ_RX_DONE, deadline, false);
        if (flags & IRQ_RX_DONE) {
            // The CRC error flag counts only if the received header announced a payload CRC. A
            // frame sent without one is accepted whatever that flag says.
            if ((readRegister(REG_HOP_CHANNEL) & HOP_CHANNEL_CRC_ON_PAYLOAD) && (flags & IRQ_CRC_ERROR)) {
                receptionStatus = INCORRECT_PACKET;
                state = 3;
            } else {
                receptionStatus = CORRECT_PACKET;
                accepted = true;
            }
        }
        writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
    } else {
        const uint8_t flags = waitFlag(REG_FSK_IRQ_FLAGS2, FSK_IRQ_PAYLOAD_READY, deadline, false);
        if (flags & FSK_IRQ_PAYLOAD_READY) {
            if (flags & FSK_IRQ_CRC_OK) {
                receptionStatus = CORRECT_PACKET;
                accepted = true;
            } else {
                receptionStatus = INCORRECT_PACKET;
                state = 3;
            }
        }
        writeRegister(REG_OP_MODE, FSK_STANDBY_MODE);
    }

    if (accepted) {
        if (loraModem) {
            // availableData() may already have read the destination byte and moved the pointer on,
            // while receiveAll() skips that call. Rewinding to 0 makes both paths read the frame
            // from its first byte.
            writeRegister(REG_FIFO_ADDR_PTR, 0x00);
            rxFrame.dst = rawMode ? 0 : readRegister(REG_FIFO);
        } else {
            // The FSK FIFO cannot be rewound, so the filter setting tells which path led here.
            // With filtering on, availableData() has taken the destination byte into
            // rxDestination; receiveAll() turns filtering off and leaves that byte in the FIFO.
            const bool filtering = (readRegister(REG_FSK_PACKET_CONFIG1) & FSK_PC1_ADDRESS_FILTERING) != 0;
            rxFrame.dst = filtering ? rxDestination : readRegister(REG_FIFO);
        }
        if (!rawMode) {
            rxFrame.type = readRegister(REG_FIFO);
            // Dropping the low nibble ignores the acknowledgement request, so 0x10 and 0x18 both
            // count as data. An unknown kind changes receptionStatus, which makes the payload step
            // below be skipped.
            const uint8_t kind = rxFrame.type >> 4;
            if (kind != (kTypeData >> 4) && kind != (kTypeAck >> 4)) {
                receptionStatus = INCORRECT_PACKET_TYPE;
                state = 3;
            } else {
                rxFrame.src = readRegister(REG_FIFO);
                rxFrame.seq = readRegister(REG_FIFO);
            }
        } else {
            rxFrame.type = rxFrame.src = rxFrame.seq = 0;
        }

        if (receptionStatus == CORRECT_PACKET) {
            rxFrame.length = readRegister(REG_RX_NB_BYTES);
            if (loraModem) {
                // A frame shorter than its header carries no payload, and the
                // payload never exceeds what payloadBuffer holds.
                uint16_t n = rxFrame.length;
                if (!rawMode) n = n >= OFFSET_PAYLOADLENGTH ? n - OFFSET_PAYLOADLENGTH : 0;
                payloadLength = n > MAX_PAYLOAD ? MAX_PAYLOAD : n;
            }
            // This second cap covers FSK, where payloadLength was not worked out from the frame
            // above.
            const uint16_t n = payloadLength > MAX_PAYLOAD ? MAX_PAYLOAD : payloadLength;
            for (uint16_t i = 0; i < n; ++i)
                payloadBuffer[i] = readRegister(REG_FIFO);
            // A type of 0x18 has bit 3 set, so the result is 5 and receivePacketTimeout() answers
            // the frame. In raw mode the type was set to 0, so no acknowledgement is ever asked
            // for.
            ackRequested = (rxFrame.type & kTypeAckRequested) ? 1 : 0;
            state = ackRequested ? 5 : 0;
        }
    } else if (receptionStatus == INCORRECT_PACKET && state == 3 && retryCount < retryLimit) {
        // Only a CRC failure counts as a retry. The test for state 3 is needed because after a
        // time-out receptionStatus may still hold the verdict on an earlier frame.
        retryCount++;
    }

    if (loraModem) writeRegister(REG_FIFO_ADDR_PTR, 0x00);
    // A done flag left standing would end the next waitFlag() at once, before a new frame has
    // arrived.
    clearFlags();
    if (wait > MAX_WAIT) state = -1;
    return state;
}

int8_t SX1272::getPacketMAXTimeout() {
    return getPacket(MAX_TIMEOUT);
}

int8_t SX1272::receivePacketTimeout(uint16_t wait) {
    if (receive() != 0) return 1;
    if (!availableData(wait)) return 3;

    // The caller's wait covers only the start of a frame. Once one is on its way, its end gets the
    // full MAX_TIMEOUT.
    const int8_t code = getPacket(MAX_TIMEOUT);
    int8_t result = 2;
    // Code 3 stands for both a CRC error and an unknown type, so receptionStatus decides between
    // results 4 and 5. A code outside this list leaves the result at 2.
    if (code == 0 || code == 3 || code == 5) {
        if (receptionStatus == INCORRECT_PACKET) {
            result = 4;
        } else if (receptionStatus == INCORRECT_PACKET_TYPE) {
            result = 5;
        } else {
            result = 0;
            getSNR();
            getRSSIpacket();
        }
    }

    if (code == 5 && result == 0) {
        // setACK() leaves the complete answer in the FIFO, so the later sendWithTimeout() only has
        // to start the transmitter.
        if (setACK() != 0) return 1;
        // Listen before answering, with a short carrier sense whose back-off
        // waits are all zero.
        const uint8_t savedCount = sendCadCount, savedIfs = extendedIfs, savedOn = carrierSenseOn;
        sendCadCount = 3;
        extendedIfs = 0;
        carrierSenseOn = 1;
        CarrierSense(1);
        sendCadCount = savedCount;
        extendedIfs = savedIfs;
        carrierSenseOn = savedOn;
        // A result of 1 here means the acknowledgement was not sent in time. The received payload
        // is in payloadBuffer even so.
        result = sendWithTimeout() == 0 ? 0 : 1;
    }
    return result;
}

int8_t SX1272::receivePacketTimeout() {
    return receivePacketTimeout(sendTimeout);
}

int8_t SX1272::receivePacketMAXTimeout() {
    return receivePacketTimeout(MAX_TIMEOUT);
}

int8_t SX1272::receiveAll(uint16_t wait) {
    if (!loraModem) {
        // The filter bits are cleared in standby, where settings can be written. LoRa needs no
        // such step, as its address check sits in availableData(), which this path does not call.
        writeRegister(REG_OP_MODE, FSK_STANDBY_MODE);
        writeRegister(REG_FSK_PACKET_CONFIG1, readRegister(REG_FSK_PACKET_CONFIG1) &
                                                  static_cast<uint8_t>(~FSK_PC1_ADDRESS_FILTERING));
    }
    const int8_t state = receive();
    if (state != 0) return state;
    return getPacket(wait);
}

// Only hands back a time-out in milliseconds, as do the two variants below; the radio is not
// touched.
uint16_t SX1272::receivePacketTimeoutACK() {
    return sendTimeout;
}

uint16_t SX1272::receivePacketTimeoutACK(uint16_t wait) {
    return wait;
}

uint16_t SX1272::receivePacketMAXTimeoutACK() {
    return MAX_TIMEOUT;
}

// ---------------------------------------------------------------------------
// Preparing a frame

int8_t SX1272::truncPayload(uint16_t length16) {
    // Longer payloads are cut without an error. This has to run before setPayload(), which copies
    // payloadLength bytes.
    payloadLength = length16 > MAX_PAYLOAD ? MAX_PAYLOAD : length16;
    return 0;
}

int8_t SX1272::setDestination(uint8_t dest) {
    rxDestination = dest;
    txFrame.dst = dest;
    txFrame.src = nodeAddress;
    // Each new frame takes the current number and moves the counter on. getACK() later compares
    // the answer with the dst, src and seq stored here.
    txFrame.seq = packetNumber;
    packetNumber++;
    return 0;
}

int8_t SX1272::setPayload(const uint8_t* payload) {
    // FSK has its own limit, applied before the copy so that the length register and the buffer
    // agree. The caller's buffer must hold at least payloadLength bytes; memmove allows it to
    // overlap payloadBuffer.
    if (!loraModem && payloadLength > MAX_PAYLOAD_FSK) payloadLength = MAX_PAYLOAD_FSK;
    std::memmove(payloadBuffer, payload, payloadLength);
    return setPacketLength();
}

int8_t SX1272::setPayload(const char* payload) {
    return setPayload(reinterpret_cast<const uint8_t*>(payload));
}

int8_t SX1272::setPacketLength() {
    const uint16_t length = rawMode ? payloadLength : payloadLength + OFFSET_PAYLOADLENGTH;
    return setPacketLength(static_cast<uint8_t>(length));
}

int8_t SX1272::setPacketLength(uint8_t l) {
    txFrame.length = l;
    // The read-back below still happens in standby. The earlier mode returns when the function
    // ends, followed by the 250 ms wait, so every call costs at least that long.
    SavedMode keep(*this, Settle::Length, standbyMode());
    const uint8_t reg = loraModem ? REG_PAYLOAD_LENGTH_LORA : REG_FSK_PAYLOAD_LENGTH;
    writeRegister(reg, l);
    return readRegister(reg) == l ? 0 : 1;
}

uint8_t SX1272::getPayloadLength() {
    return static_cast<uint8_t>(payloadLength);
}

void SX1272::setPacketType(uint8_t type) {
    txFrame.type = type;
    // The request has to be kept in requestAck, because setPacket() strips the bit from the type
    // and sets it again only from that flag.
    if (type & kTypeAckRequested) requestAck = 1;
}

int8_t SX1272::setTimeout() {
    sendTimeout = MAX_TIMEOUT;
    return 0;
}

int8_t SX1272::setPacket(uint8_t dest, const uint8_t* payload) {
    if (toaLimitOn) {
        const uint16_t length = rawMode ? payloadLength : payloadLength + OFFSET_PAYLOADLENGTH;
        // With 50 ms left, a frame of 60 ms gives -10 and is refused, while one of exactly 50 ms
        // passes. The refusal comes before any state changes, so no sequence number is used up.
        if (remainingToA - getToA(static_cast<uint8_t>(length)) < 0) {
            printf("## not enough ToA at %lu\n", millis());
            return 4;
        }
    }
    SavedMode keep(*this, Settle::None);
    clearFlags();
    keep.enter(standbyMode());
    receptionStatus = CORRECT_PACKET;

    int8_t state;
    if (retryCount == 0) {
        state = setDestination(dest);
        if (state == 0) state = setPayload(payload);
    } else {
        // A repetition sends the previous frame again, sequence included.
        state = setPacketLength();
        txFrame.retry = retryCount;
    }
    // The acknowledgement bit says whether this frame asks for one, so it
    // must not linger from an earlier acknowledged send.
    txFrame.type = static_cast<uint8_t>((txFrame.type | kTypeData) & ~kTypeAckRequested);
    if (requestAck) txFrame.type |= kTypeAckRequested;

    writeRegister(REG_FIFO_ADDR_PTR, FIFO_TX_BASE);
    if (state == 0) {
        // The header order of destination, type, source and sequence is the one getPacket() reads,
        // so both must change together.
        writeRegister(REG_FIFO, txFrame.dst);
        writeRegister(REG_FIFO, txFrame.type);
        writeRegister(REG_FIFO, txFrame.src);
        writeRegister(REG_FIFO, txFrame.seq);
        for (uint16_t i = 0; i < payloadLength; ++i)
            writeRegister(REG_FIFO, payloadBuffer[i]);
    }
    return state;
}

int8_t SX1272::setPacket(uint8_t dest, const char* payload) {
    return setPacket(dest, reinterpret_cast<const uint8_t*>(payload));
}

// ---------------------------------------------------------------------------
// Sending

int8_t SX1272::sendWithTimeout(uint16_t wait) {
    const uint32_t deadline = static_cast<uint32_t>(millis()) + wait;
    bool sent;
    if (loraModem) {
        // A transmit-done flag from an earlier frame would otherwise end the wait before this one
        // is out.
        clearFlags();
        writeRegister(REG_OP_MODE, LORA_TX_MODE);
        sent = waitFlag(REG_IRQ_FLAGS, IRQ_TX_DONE, deadline, false) & IRQ_TX_DONE;
    } else {
        writeRegister(REG_OP_MODE, FSK_TX_MODE);
        sent = waitFlag(REG_FSK_IRQ_FLAGS2, FSK_IRQ_PACKET_SENT, deadline, false) & FSK_IRQ_PACKET_SENT;
    }
    clearFlags();
    return sent ? 0 : 1;
}

int8_t SX1272::sendWithTimeout() {
    return sendWithTimeout(sendTimeout);
}

int8_t SX1272::sendWithMAXTimeout() {
    return sendWithTimeout(MAX_TIMEOUT);
}

int8_t SX1272::sendPacketTimeout(uint8_t dest, const uint8_t* payload, uint16_t length16) {
    int8_t state = truncPayload(length16);
    // The steps stop at the first failure and its code is returned: 4 for lack of airtime, 1 for a
    // length that did not read back or a transmission that timed out.
    if (state == 0) state = setPacket(dest, payload);
    if (state == 0) state = sendWithTimeout();
    return state;
}

int8_t SX1272::sendPacketTimeout(uint8_t dest, const uint8_t* payload, uint16_t length16, uint16_t wait) {
    int8_t state = truncPayload(length16);
    if (state == 0) state = setPacket(dest, payload);
    if (state == 0) state = sendWithTimeout(wait);
    return state;
}

int8_t SX1272::sendPacketTimeout(uint8_t dest, const char* payload, uint16_t length16) {
    return sendPacketTimeout(dest, reinterpret_cast<const uint8_t*>(payload), length16);
}

int8_t SX1272::sendPacketTimeout(uint8_t dest, const char* payload, uint16_t length16, uint16_t wait) {
    return sendPacketTimeout(dest, reinterpret_cast<const uint8_t*>(payload), length16, wait);
}

int8_t SX1272::sendPacketMAXTimeout(uint8_t dest, const uint8_t* payload, uint16_t length16) {
    return sendPacketTimeout(dest, payload, length16, MAX_TIMEOUT);
}

int8_t SX1272::sendPacketMAXTimeout(uint8_t dest, const char* payload, uint16_t length16) {
    return sendPacketTimeout(dest, reinterpret_cast<const uint8_t*>(payload), length16, MAX_TIMEOUT);
}

int8_t SX1272::sendAndAwaitAck(uint8_t dest, const uint8_t* payload, uint16_t length16, bool withWait,
                               uint16_t wait) {
    // This must be set before the frame is built, since setPacket() turns it into the request bit.
    requestAck = 1;
    int8_t state = withWait ? sendPacketTimeout(dest, payload, length16, wait)
                            : sendPacketTimeout(dest, payload, length16);
    if (state == 0) {
        // Starting the receiver clears rxFrame and changes txFrame.length, but leaves the
        // destination, source and sequence in txFrame that getACK() checks.
        state = receive();
        if (state == 0) {
            printf("wait for ACK\n");
            // Besides waiting, this call takes the destination byte out of the FIFO, and getACK()
            // relies on that.
            if (availableData(MAX_TIMEOUT)) {
                state = getACK(MAX_TIMEOUT);
            } else {
                printf("no ACK\n");
                state = 3;
            }
        } else if (withWait) {
            state = 1;
        }
    } else if (withWait) {
        // With an explicit wait, every send failure is reported as 1, including the 4 for lack of
        // airtime. Without one, the original code is passed on.
        state = 1;
    }
    // Reached on success and failure alike, so the next plain send does not ask for an
    // acknowledgement.
    requestAck = 0;
    return state;
}

int8_t SX1272::sendPacketTimeoutACK(uint8_t dest, const uint8_t* payload, uint16_t length16) {
    return sendAndAwaitAck(dest, payload, length16, false, 0);
}

int8_t SX1272::sendPacketTimeoutACK(uint8_t dest, const char* payload, uint16_t length16) {
    return sendAndAwaitAck(dest, reinterpret_cast<const uint8_t*>(payload), length16, false, 0);
}

int8_t SX1272::sendPacketTimeoutACK(uint8_t dest, const uint8_t* payload, uint16_t length16, uint16_t wait) {
    return sendAndAwaitAck(dest, payload, length16, true, wait);
}

int8_t SX1272::sendPacketTimeoutACK(uint8_t dest, const char* payload, uint16_t length16, uint16_t wait) {
    return sendAndAwaitAck(dest, reinterpret_cast<const uint8_t*>(payload), length16, true, wait);
}

int8_t SX1272::sendPacketMAXTimeoutACK(uint8_t dest, const uint8_t* payload, uint16_t length16) {
    return sendAndAwaitAck(dest, payload, length16, true, MAX_TIMEOUT);
}

int8_t SX1272::sendPacketMAXTimeoutACK(uint8_t dest, const char* payload, uint16_t length16) {
    return sendAndAwaitAck(dest, reinterpret_cast<const uint8_t*>(payload), length16, true, MAX_TIMEOUT);
}

// ---------------------------------------------------------------------------
// Acknowledgements

int8_t SX1272::setACK() {
    if (toaLimitOn && remainingToA - getToA(ACK_LENGTH) < 0) {
        printf("## not enough ToA for ACK at %lu\n", millis());
        return 4;
    }
    clearFlags();
    writeRegister(REG_OP_MODE, standbyMode());
    const int8_t state = setPacketLength(ACK_LENGTH);
    if (state != 0) return state;

    // The addresses are swapped and the sequence echoed: a frame from 3 to 8 with number 17 is
    // answered from 8 to 3 with number 17. Using rxFrame.dst as the source also keeps a broadcast
    // answer matching the sender's txFrame.dst.
    ackFrame.dst = rxFrame.src;
    ackFrame.type = kTypeAck;
    ackFrame.src = rxFrame.dst;
    ackFrame.seq = rxFrame.seq;
    ackFrame.length = 2;
    ackFrame.data = ackPayload;
    ackPayload[0] = receptionStatus;
    // The SNR travels as the raw register value in quarter dB; the node that gets it converts it
    // with snrOf().
    ackPayload[1] = readRegister(REG_PKT_SNR_VALUE);

    writeRegister(REG_FIFO_ADDR_PTR, FIFO_TX_BASE);
    writeRegister(REG_FIFO, ackFrame.dst);
    writeRegister(REG_FIFO, ackFrame.type);
    writeRegister(REG_FIFO, ackFrame.src);
    writeRegister(REG_FIFO, ackFrame.seq);
    // Unlike a data frame, an acknowledgement carries its payload length as a fifth byte, followed
    // by the status and the SNR. getACK() reads them in this order.
    writeRegister(REG_FIFO, ackFrame.length);
    writeRegister(REG_FIFO, ackPayload[0]);
    writeRegister(REG_FIFO, ackPayload[1]);

    printf("## ACK set and written in FIFO ##\n");
    printf("## ACK to send:\n");
    printf("Destination: %d\n", ackFrame.dst);
    printf("Source: %d\n", ackFrame.src);
    printf("ACK number: %d\n", ackFrame.seq);
    printf("ACK length: %d\n", ackFrame.length);
    printf("ACK payload: %d\n", ackPayload[0]);
    printf("ACK SNR last rcv pkt: %d\n", snr);
    printf(" ##\n");
    printf("\n");

    receptionStatus = CORRECT_PACKET;
    // The sender's receive() spends 250 ms settling after it sets the length, before it enters
    // receive mode. An answer sent at once could go out while it is not yet listening.
    delay(500);
    return 0;
}

int8_t SX1272::getACK(uint16_t wait) {
    const uint32_t deadline = static_cast<uint32_t>(millis()) + wait;
    bool arrived;
    if (loraModem) {
        arrived = waitFlag(REG_IRQ_FLAGS, IRQ_RX_DONE, deadline, false) & IRQ_RX_DONE;
        writeRegister(REG_OP_MODE, LORA_STANDBY_MODE);
    } else {
        arrived =
            waitFlag(REG_FSK_IRQ_FLAGS2, FSK_IRQ_PAYLOAD_READY, deadline, false) & FSK_IRQ_PAYLOAD_READY;
        writeRegister(REG_OP_MODE, FSK_STANDBY_MODE);
    }

    // 1 covers a time-out, a frame that is not an acknowledgement and one that does not match. 2
    // means it was addressed to another node, and 0 confirms the frame last sent.
    int8_t state = 1;
    if (arrived) {
        // availableData() has already taken this byte from the FIFO, so the next read yields the
        // type. Calling getACK() without it would shift every field by one.
        ackFrame.dst = rxDestination;
        ackFrame.type = readRegister(REG_FIFO);
        ackFrame.src = readRegister(REG_FIFO);
        ackFrame.seq = readRegister(REG_FIFO);
        ackFrame.length = readRegister(REG_FIFO);
        ackPayload[0] = readRegister(REG_FIFO);
        ackPayload[1] = readRegister(REG_FIFO);
        if (ackFrame.type == kTypeAck) {
            if (ackFrame.dst != txFrame.src)
                state = 2;
            else if (ackFrame.src == txFrame.dst && ackFrame.seq == txFrame.seq && ackFrame.length == 2 &&
                     ackPayload[0] == CORRECT_PACKET)
                state = 0;
        }
        if (state == 0) {
            // A raw value of 30 is 7.5 dB and is stored as 7.
            ackSnr = snrOf(ackPayload[1]);
            printf("## ACK received:\n");
            printf("Destination: %d\n", ackFrame.dst);
            printf("Source: %d\n", ackFrame.src);
            printf("ACK number: %d\n", ackFrame.seq);
            printf("ACK length: %d\n", ackFrame.length);
            printf("ACK payload: %d\n", ackPayload[0]);
            printf("ACK SNR of rcv pkt at gw: %d\n", ackSnr);
            printf(" ##\n");
            printf("\n");
        }
    }
    clearFlags();
    return state;
}
