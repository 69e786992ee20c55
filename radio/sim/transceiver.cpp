/*
 * Runs a LoRa chip as register arrays plus a handful of optional deadlines on a virtual clock.
 * Bytes sent over SPI pass through transfer to read or write, and both first call update, which
 * replays in time order what fell due since the last access. Writing the operating mode ends in
 * enterMode, which sets the deadlines or starts listening; update later turns them into flag bits,
 * FIFO contents and mode changes. Modem settings are decoded from the registers on each use, so
 * time on air and frame matching follow whatever has been written so far. The clock moves outside
 * this code, so a flag appears at the first access after its deadline.
 */
#include "transceiver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace radiosim {
namespace {

// Marks a time that is not reached: the starting bound of the search in update, and the end of a
// stuck reception.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kImageCalUs = 10000; // an image calibration takes about 10 ms

// Interrupt flags of LoRa register 0x12.
constexpr uint8_t kRxDone = 0x40;
constexpr uint8_t kCrcError = 0x20;
constexpr uint8_t kValidHeader = 0x10;
constexpr uint8_t kTxDone = 0x08;
constexpr uint8_t kCadDone = 0x04;
constexpr uint8_t kCadDetected = 0x01;

// LoRa operating modes (bits 2-0 of register 0x01).
constexpr uint8_t kSleep = 0, kStandby = 1, kTx = 3, kRxContinuous = 5, kRxSingle = 6, kCad = 7;

// A stuck reception shows these many bytes and then nothing more.
constexpr uint32_t kStuckBytes = 4;

// Indexed by the upper four bits of register 0x1D on the SX1276; the reset value 0x72 gives index
// 7, which is 125 kHz.
constexpr uint32_t kSx1276BwHz[10] = {7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000};

// What the driver reports as packet RSSI for a raw register P: SNR below zero
// adds the SNR in dB (quarter-dB register / 4), otherwise P is scaled by 16/15.
int reportedPacketRssi(int offset, uint8_t p, uint8_t snrReg) {
    int8_t r = static_cast<int8_t>(snrReg);
    // The magnitude is shifted rather than the signed value, so the whole dB round towards zero:
    // -24 gives -6, while -1 to -3 give 0 and so take the scaled branch below.
    int snrDb = r < 0 ? -((-r) >> 2) : (r >> 2);
    double v = snrDb < 0 ? -offset + p + r * 0.25 : -offset + p * 16.0 / 15.0;
    return static_cast<int16_t>(v);
}

} // namespace

Transceiver::Transceiver(Scenario sc) : sc_(std::move(sc)) {
    reset();
}

// Restores registers, FIFO and pending activity, but leaves the clock, the scenario cursors, the
// recorded transmissions and the trace alone. A frame already passed over is therefore not offered
// again after a reset.
void Transceiver::reset() {
    std::fill(std::begin(lora_), std::end(lora_), 0);
    std::fill(std::begin(fsk_), std::end(fsk_), 0);
    std::fill(std::begin(fifo_), std::end(fifo_), 0);
    // The two chips differ in reset values and even in register addresses, as with 0x4D and 0x5A
    // below, so the choice is made per entry.
    const bool s76 = isSX1276();
    // Registers shared by both pages.
    lora_[0x01] = s76 ? 0x09 : 0x01;
    lora_[0x06] = s76 ? 0x6C : 0xE4;
    lora_[0x07] = s76 ? 0x80 : 0xC0;
    lora_[0x08] = s76 ? 0x00 : 0x26;
    lora_[0x09] = s76 ? 0x4F : 0x0F;
    lora_[0x0A] = 0x09;
    lora_[0x0B] = 0x2B;
    lora_[0x0C] = 0x20;
    lora_[0x42] = s76 ? 0x12 : 0x22;
    lora_[s76 ? 0x4D : 0x5A] = 0x84;
    // LoRa page.
    lora_[0x0E] = 0x80;
    lora_[0x1D] = s76 ? 0x72 : 0x08;
    lora_[0x1E] = 0x70;
    lora_[0x1F] = 0x64;
    lora_[0x21] = 0x08;
    lora_[0x22] = 0x01;
    lora_[0x23] = 0xFF;
    lora_[0x26] = s76 ? 0x04 : 0x00;
    lora_[0x31] = 0xC3;
    lora_[0x33] = 0x27;
    lora_[0x37] = 0x0A;
    lora_[0x39] = 0x12;
    // FSK page.
    fsk_[0x26] = 0x03;
    fsk_[0x27] = 0x93;
    fsk_[0x30] = 0x90;
    fsk_[0x32] = 0x40;
    fsk_[0x35] = s76 ? 0x8F : 0x0F;
    fsk_[0x3B] = 0x82;
    fsk_[0x3F] = 0x40;

    listening_ = false;
    rx_.reset();
    rxBytesSoFar_ = 0;
    txDoneUs_.reset();
    cadStartUs_.reset();
    cadDoneUs_.reset();
    calDoneUs_.reset();
}

// Reads storage without calling update, so looking at a register does not change the model. For
// 0x3B it gives the stored byte, without the calibration-running bit that read adds.
uint8_t Transceiver::fskReg(uint8_t addr) const {
    addr &= 0x7F;
    if (addr < 0x0D || addr > 0x3F) return lora_[addr];
    if (addr == 0x3C) return sc_.tempReg;
    return fsk_[addr];
}

// Addresses outside 0x0D to 0x3F are shared and live in lora_. For 0x33, mode 0x81 selects the
// LoRa page and 0xC1 the FSK page.
bool Transceiver::fskPage(uint8_t addr) const {
    return addr >= 0x0D && addr <= 0x3F && (!loraMode() || (lora_[0x01] & 0x40));
}

// Adds a trace entry and nothing else; the clock has to be moved separately with advanceUs.
void Transceiver::noteDelay(uint32_t ms) {
    if (tracing) trace_.push_back({TraceEntry::Delay, now_, 0, 0, ms});
}

void Transceiver::setPin(uint8_t pin, uint8_t level) {
    if (tracing) trace_.push_back({TraceEntry::Pin, now_, pin, level});
    if (pin == 10) {
        csLow_ = level == 0;
    } else if (pin == 6) {
        // Pin 6 low holds the chip in reset, and the registers are restored on the rise that
        // follows. A high level with no low before it changes nothing.
        if (level == 0) {
            inReset_ = true;
        } else if (inReset_) {
            inReset_ = false;
            reset();
        }
    }
}

void Transceiver::transfer(const uint8_t* tx, uint8_t* rx, uint32_t len) {
    if (len == 0) return;
    // rx needs room for len bytes and must not overlap tx, because it is cleared before the
    // address byte is read. rx[0] stays zero, since data begins at index 1.
    std::fill(rx, rx + len, 0);
    // Without chip select, in reset or with no chip at all nothing answers;
    // the trace still shows what the driver sent.
    const bool answering = csLow_ && !inReset_ && sc_.chip != Chip::None;
    const uint8_t addr = tx[0] & 0x7F;
    const bool isWrite = (tx[0] & 0x80) != 0;
    // A write starting at 0x06 with three data bytes reaches 0x06, 0x07 and 0x08, which is how a
    // whole frequency can be set in one transaction.
    for (uint32_t i = 1; i < len; ++i) {
        // A burst walks up the register map, except on the FIFO.
        const uint8_t a = addr == 0 ? 0 : static_cast<uint8_t>((addr + i - 1) & 0x7F);
        if (isWrite) {
            if (answering) write(a, tx[i]);
            if (tracing) trace_.push_back({TraceEntry::Write, now_, a, tx[i]});
        } else {
            if (answering) rx[i] = read(a);
            if (tracing) trace_.push_back({TraceEntry::Read, now_, a, rx[i]});
        }
    }
}

uint8_t Transceiver::read(uint8_t addr) {
    // Due events come first, so that the value returned reflects the current virtual time.
    update();
    if (addr == 0x00) {
        // Register 0x0D is itself the FIFO pointer. Being eight bits wide, it wraps from 255 to 0
        // and stays inside the 256-byte buffer.
        uint8_t& ptr = lora_[0x0D];
        return fifo_[ptr++];
    }
    if (fskPage(addr)) {
        switch (addr) {
        case 0x11: // FSK RSSI: minus twice the level in dBm
            // A level of -105 dBm reads as 210; the clamp keeps extreme levels within one byte.
            return static_cast<uint8_t>(std::clamp(-2 * channelRssiDbm(now_), 0, 255));
        case 0x3B: {
            // Neither the start bit 0x40 nor the running bit 0x20 is taken from storage; running
            // is worked out from the deadline, so calibration needs no event in update.
            uint8_t v = fsk_[0x3B] & ~0x60;
            if (imageCalStuck || (calDoneUs_ && now_ < *calDoneUs_)) v |= 0x20;
            return v;
        }
        case 0x3C:
            return sc_.tempReg;
        default:
            return fsk_[addr];
        }
    }
    switch (addr) {
    case 0x1B: // current RSSI
        // The inverse of the chip's RSSI offset: on an SX1276, -105 dBm reads as 52.
        return static_cast<uint8_t>(std::clamp(channelRssiDbm(now_) + (isSX1276() ? 157 : 139), 0, 255));
    case 0x25: // last byte the receiver wrote, as a count of bytes so far
        if (rx_ && rx_->headerSeen) {
            if (rx_->doneUs == kNever) return static_cast<uint8_t>(rx_->len);
            // The count grows linearly from header to end: halfway through a 6-byte frame it is 1
            // + 6 / 2 = 4. The minimum span of 1 prevents a division by zero when header and end
            // coincide.
            uint64_t span = std::max<uint64_t>(1, rx_->doneUs - rx_->headerUs);
            uint64_t n = 1 + rx_->len * (now_ - rx_->headerUs) / span;
            return static_cast<uint8_t>(std::min<uint64_t>(n, rx_->len));
        }
        // With no header seen yet this is still the count left by the previous reception; the
        // Header event sets it to zero and finishReception to the full length.
        return rxBytesSoFar_;
    default:
        return lora_[addr];
    }
}

void Transceiver::write(uint8_t addr, uint8_t value) {
    // Events due before this write must see the old register values. Otherwise a new setting would
    // apply to a frame that began earlier, or a flag clear would miss a flag already due.
    update();
    if (addr == 0x00) {
        uint8_t& ptr = lora_[0x0D];
        fifo_[ptr++] = value;
        return;
    }
    if (addr == 0x01) {
        writeOpMode(value);
        return;
    }
    if (addr == 0x42) return; // silicon version is read-only
    if (fskPage(addr)) {
        switch (addr) {
        case 0x3B:
            // Starts or restarts the calibration period. The start bit is not stored, so it reads
            // back as zero.
            if (value & 0x40) calDoneUs_ = now_ + kImageCalUs;
            fsk_[0x3B] = value & ~0x60;
            return;
        case 0x3C:
            return;
        case 0x3E:
        case 0x3F:
            fsk_[addr] &= ~value;
            return;
        default:
            fsk_[addr] = value;
            return;
        }
    }
    switch (addr) {
    case 0x12: // interrupt flags: writing a one clears the flag
        lora_[0x12] &= ~value;
        return;
    case 0x10:
    case 0x13:
    case 0x19:
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x25:
        return; // receiver status registers are read-only
    default:
        lora_[addr] = value;
    }
}

void Transceiver::writeOpMode(uint8_t value) {
    const uint8_t old = lora_[0x01];
    uint8_t next = value;
    // The modem (bit 7) can only change while the chip sleeps.
    if ((old & 0x07) != kSleep) next = static_cast<uint8_t>((value & 0x7F) | (old & 0x80));
    lora_[0x01] = next;
    // Bit 6 is left out of the comparison, so going from 0x85 to 0xC5 to reach the FSK page does
    // not abort a reception. Writing the current mode again does not restart it either.
    const bool modeChanged = (old & 0x87) != (next & 0x87);
    if (modeChanged) enterMode(next);
}

void Transceiver::enterMode(uint8_t mode) {
    // Whatever the chip was doing is abandoned.
    listening_ = false;
    rx_.reset();
    txDoneUs_.reset();
    cadStartUs_.reset();
    cadDoneUs_.reset();
    if (!(mode & 0x80)) return; // FSK transfers are not modelled
    switch (mode & 0x07) {
    case kSleep:
        // Entering LoRa sleep loses the FIFO, so a payload has to be loaded after leaving sleep.
        std::fill(std::begin(fifo_), std::end(fifo_), 0);
        break;
    case kTx: {
        // The payload is taken from the FIFO at the moment of entry, from the base in 0x0E with
        // wrap-around at 256. It is recorded and logged now, so the record stands even if a later
        // mode change cancels the TxDone event.
        Transmission t{now_, {}};
        const uint8_t len = lora_[0x22];
        for (uint32_t i = 0; i < len; ++i)
            t.bytes.push_back(fifo_[(lora_[0x0E] + i) & 0xFF]);
        txDoneUs_ = now_ + airtimeUs(len);
        logTransmission(t);
        tx_.push_back(std::move(t));
        break;
    }
    case kRxContinuous:
    case kRxSingle:
        listening_ = true;
        listenFrom_ = now_;
        break;
    case kCad: {
        auto s = loraSettings();
        cadStartUs_ = now_;
        // A detection takes about two symbols.
        cadDoneUs_ = now_ + (uint64_t(2) << s.sf) * 1000000 / s.bwHz;
        break;
    }
    default:
        break;
    }
}

// Decodes the registers afresh, clamping codes to usable ranges so that the time arithmetic cannot
// divide by zero. The two chips lay out 0x1D differently: the reset values 0x72 (SX1276) and 0x08
// (SX1272) both mean 125 kHz and coding rate 1.
LoraSettings Transceiver::loraSettings() const {
    LoraSettings s{};
    const uint8_t c1 = lora_[0x1D], c2 = lora_[0x1E];
    s.sf = std::clamp<uint8_t>(c2 >> 4, 6, 12);
    if (isSX1276()) {
        s.bwHz = kSx1276BwHz[std::min(c1 >> 4, 9)];
        s.cr = (c1 >> 1) & 0x07;
        s.implicitHeader = c1 & 0x01;
        s.crcOn = c2 & 0x04;
        s.lowDataRateOpt = lora_[0x26] & 0x08;
    } else {
        const uint8_t bw = c1 >> 6;
        s.bwHz = bw == 0 ? 125000 : bw == 1 ? 250000 : 500000;
        s.cr = (c1 >> 3) & 0x07;
        s.implicitHeader = c1 & 0x04;
        s.crcOn = c1 & 0x02;
        s.lowDataRateOpt = c1 & 0x01;
    }
    s.cr = std::clamp<uint8_t>(s.cr, 1, 4);
    s.preamble = static_cast<uint16_t>(lora_[0x20] << 8 | lora_[0x21]);
    return s;
}

uint64_t Transceiver::airtimeUs(uint32_t len) const {
    const auto s = loraSettings();
    const double ts = std::ldexp(1.0, s.sf) / s.bwHz;
    const double preamble = (s.preamble + 4.25) * ts;
    const int de = s.lowDataRateOpt ? 1 : 0;
    // For 6 bytes at SF 7, 125 kHz, coding rate 1, preamble 8, explicit header and no CRC, num is
    // 48. That gives ceil(48 / 28) * 5 = 10 extra symbols, and (12.25 + 8 + 10) * 1.024 ms is
    // 30.976 ms.
    const double num = 8.0 * len - 4.0 * s.sf + 28 + 16 * (s.crcOn ? 1 : 0) - 20 * (s.implicitHeader ? 1 : 0);
    // Short payloads at high spreading factors can make num negative; the lower bound keeps the
    // eight fixed symbols as the minimum.
    const double extra = std::max(std::ceil(num / (4.0 * (s.sf - 2 * de))) * (s.cr + 4), 0.0);
    return static_cast<uint64_t>(std::ceil((preamble + (8 + extra) * ts) * 1e6));
}

// A field the scenario leaves unset matches any setting.
bool Transceiver::matches(const AirFrame& f) const {
    const auto s = loraSettings();
    if (f.sf && *f.sf != s.sf) return false;
    if (f.bwKhz && uint32_t(*f.bwKhz) * 1000 != s.bwHz) return false;
    if (f.syncWord && *f.syncWord != lora_[0x39]) return false;
    if (f.freqMhz) {
        const uint32_t reg = uint32_t(lora_[0x06]) << 16 | uint32_t(lora_[0x07]) << 8 | lora_[0x08];
        // Register steps are 32 / 524288 MHz, so 0x6C8000 is 434 MHz; a difference of up to 10 kHz
        // is accepted.
        if (std::fabs(reg * 32.0 / 524288.0 - *f.freqMhz) > 0.01) return false;
    }
    return true;
}

int Transceiver::rssiOffset() const {
    const uint32_t reg = uint32_t(lora_[0x06]) << 16 | uint32_t(lora_[0x07]) << 8 | lora_[0x08];
    // The threshold lies near 863.2 MHz, and frequencies up to it add 7. An SX1276 at its reset
    // frequency of 434 MHz therefore has an offset of 164.
    return (isSX1276() ? 157 : 139) + (reg <= 0xD7CCCB ? 7 : 0);
}

// Tests for overlap, so activity that began before fromUs and is still going counts. Scenario
// frames count whatever their own settings, with their length on air worked out from the
// receiver's current settings.
bool Transceiver::busyBetween(uint64_t fromUs, uint64_t toUs) const {
    for (const auto& b : sc_.busy) {
        const uint64_t s = b.atMs * 1000, e = s + b.durationMs * 1000;
        if (s <= toUs && fromUs < e) return true;
    }
    for (const auto& f : sc_.frames) {
        const uint64_t s = f.atMs * 1000, e = s + airtimeUs(static_cast<uint32_t>(f.bytes.size()));
        if (s <= toUs && fromUs < e) return true;
    }
    return false;
}

int Transceiver::channelRssiDbm(uint64_t atUs) const {
    std::optional<int> level;
    for (const auto& b : sc_.busy) {
        const uint64_t s = b.atMs * 1000, e = s + b.durationMs * 1000;
        // The first active source supplies its own level through value_or, and later ones can only
        // raise it, so the strongest wins. The noise level applies when nothing is active.
        if (s <= atUs && atUs < e) level = std::max(level.value_or(b.rssiDbm), b.rssiDbm);
    }
    for (const auto& f : sc_.frames) {
        const uint64_t s = f.atMs * 1000, e = s + airtimeUs(static_cast<uint32_t>(f.bytes.size()));
        if (s <= atUs && atUs < e) level = std::max(level.value_or(f.rssiDbm), f.rssiDbm);
    }
    return level.value_or(sc_.noiseRssiDbm);
}

// Exactly one of frame and stuck is expected to be non-null. Both times are fixed here, so later
// register writes do not move the end of a reception under way.
void Transceiver::startReception(uint64_t atUs, const AirFrame* frame, const StuckEvent* stuck) {
    const auto s = loraSettings();
    const double ts = std::ldexp(1.0, s.sf) / s.bwHz;
    Reception r;
    r.frame = frame;
    r.startUs = atUs;
    r.len = frame ? static_cast<uint32_t>(frame->bytes.size()) : kStuckBytes;
    // The explicit header sits in the first eight symbols after the preamble.
    r.headerUs = atUs + static_cast<uint64_t>(std::ceil((s.preamble + 4.25 + 8) * ts * 1e6));
    if (frame) {
        r.doneUs = atUs + airtimeUs(r.len);
        // The header must not come after the end, because update considers the end only once the
        // header has been seen.
        r.headerUs = std::min(r.headerUs, r.doneUs);
    } else {
        r.stuckDst = stuck->dst;
        r.doneUs = kNever;
    }
    rx_ = r;
}

// Requires a reception with a frame; a stuck one does not get here because its end is kNever. The
// payload is already in the FIFO from the Header event, so only flags and status registers remain.
void Transceiver::finishReception() {
    const AirFrame& f = *rx_->frame;
    lora_[0x12] |= kRxDone | (f.crcError ? kCrcError : 0);
    lora_[0x13] = static_cast<uint8_t>(rx_->len);
    lora_[0x10] = lora_[0x0F];
    const uint8_t snrReg =
        f.snrReg.value_or(static_cast<uint8_t>(static_cast<int8_t>(std::clamp(f.snrDb * 4, -128, 127))));
    uint8_t rssiReg = 0;
    if (f.rssiReg) {
        rssiReg = *f.rssiReg;
    } else {
        // The register value whose report comes nearest to the wanted level.
        int best = std::numeric_limits<int>::max();
        // Tries every register value instead of inverting the rounded formula. With offset 164 and
        // SNR -6 dB, a wanted -120 dBm gives p = 50, as -164 + 50 - 6 = -120. On a tie the lowest
        // value is kept.
        for (int p = 0; p <= 255; ++p) {
            int d = std::abs(reportedPacketRssi(rssiOffset(), static_cast<uint8_t>(p), snrReg) - f.rssiDbm);
            if (d < best) {
                best = d;
                rssiReg = static_cast<uint8_t>(p);
            }
        }
    }
    lora_[0x19] = snrReg;
    lora_[0x1A] = rssiReg;
    rxBytesSoFar_ = static_cast<uint8_t>(rx_->len);
    // Listening resumes at the end of the frame rather than at now_, since update may run much
    // later and a frame that began in between must still be received. This has to be read before
    // rx_ is cleared.
    listenFrom_ = rx_->doneUs;
    rx_.reset();
    // Single reception drops to standby after one frame, keeping the upper mode bits; continuous
    // reception goes on listening.
    if ((lora_[0x01] & 0x07) == kRxSingle) {
        lora_[0x01] = static_cast<uint8_t>((lora_[0x01] & 0xF8) | kStandby);
        listening_ = false;
    }
}

// One clock step can cover many events, and handling one can create the next, so the search starts
// again after each until nothing is due. Handlers work from the event's own time, not from now_.
void Transceiver::update() {
    for (;;) {
        // Find the earliest due event; ends of activities go before new starts.
        enum { None, TxDone, CadDone, Header, RxDone, StartFrame, StartStuck } what = None;
        uint64_t when = kNever;
        auto consider = [&](uint64_t t, decltype(what) w) {
            // The strict comparison lets the first candidate win a tie, so the order of the calls
            // below sets the priority.
            if (t <= now_ && t < when) {
                when = t;
                what = w;
            }
        };
        if (txDoneUs_) consider(*txDoneUs_, TxDone);
        if (cadDoneUs_) consider(*cadDoneUs_, CadDone);
        if (rx_ && !rx_->headerSeen) consider(rx_->headerUs, Header);
        if (rx_ && rx_->headerSeen && rx_->doneUs != kNever) consider(rx_->doneUs, RxDone);
        if (listening_ && !rx_) {
            // Frames that started before the receiver listened are lost, and
            // so are frames on other settings.
            while (nextFrame_ < sc_.frames.size() && sc_.frames[nextFrame_].atMs * 1000 < listenFrom_)
                ++nextFrame_;
            // Just the frame under the cursor is examined, so the scenario's frames need to be in
            // order of atMs. Frames that start during another reception are skipped later, because
            // listenFrom_ then lies at that reception's end.
            if (nextFrame_ < sc_.frames.size()) consider(sc_.frames[nextFrame_].atMs * 1000, StartFrame);
            // Unlike a frame, a stuck event is not lost when its time passes unheard: one set for
            // 500 ms begins at 1000 ms if listening starts then.
            if (nextStuck_ < sc_.stuck.size())
                consider(std::max(sc_.stuck[nextStuck_].atMs * 1000, listenFrom_), StartStuck);
        }
        switch (what) {
        case None:
            return;
        case TxDone:
            lora_[0x12] |= kTxDone;
            // The chip falls back to standby by itself. Changing just the low three bits keeps the
            // LoRa and page bits, and a later write of the transmit mode counts as a change and
            // sends again.
            lora_[0x01] = static_cast<uint8_t>((lora_[0x01] & 0xF8) | kStandby);
            txDoneUs_.reset();
            break;
        case CadDone:
            // Activity anywhere in the detection window counts, not just at its end.
            lora_[0x12] |= kCadDone | (busyBetween(*cadStartUs_, *cadDoneUs_) ? kCadDetected : 0);
            lora_[0x01] = static_cast<uint8_t>((lora_[0x01] & 0xF8) | kStandby);
            cadStartUs_.reset();
            cadDoneUs_.reset();
            break;
        case Header: {
            rx_->headerSeen = true;
            lora_[0x12] |= kValidHeader;
            const bool crc = rx_->frame ? rx_->frame->crcPresent : false;
            lora_[0x1C] = static_cast<uint8_t>((lora_[0x1C] & ~0x40) | (crc ? 0x40 : 0));
            const uint8_t base = lora_[0x0F];
            if (rx_->frame) {
                // The whole payload is placed at once, although register 0x25 reports it as
                // arriving gradually.
                for (size_t i = 0; i < rx_->frame->bytes.size(); ++i)
                    fifo_[(base + i) & 0xFF] = rx_->frame->bytes[i];
            } else {
                const uint8_t bytes[kStuckBytes] = {rx_->stuckDst, 0x10, 0, 0};
                for (uint32_t i = 0; i < kStuckBytes; ++i)
                    fifo_[(base + i) & 0xFF] = bytes[i];
            }
            rxBytesSoFar_ = 0;
            break;
        }
        case RxDone:
            finishReception();
            break;
        case StartFrame: {
            // The cursor moves on before the match is tested, so a frame on other settings is used
            // up and the loop advances.
            const AirFrame& f = sc_.frames[nextFrame_++];
            if (matches(f)) startReception(when, &f, nullptr);
            break;
        }
        case StartStuck:
            startReception(when, nullptr, &sc_.stuck[nextStuck_++]);
            break;
        }
    }
}

// Called as transmission starts, so at_ms is the start time cut to whole milliseconds. A file that
// cannot be opened is reported on stderr, and the frame is still kept in tx_.
void Transceiver::logTransmission(const Transmission& t) const {
    if (sc_.txLogPath.empty()) return;
    FILE* f = std::fopen(sc_.txLogPath.c_str(), "a");
    if (!f) {
        std::fprintf(stderr, "radio sim: cannot append to %s\n", sc_.txLogPath.c_str());
        return;
    }
    std::fprintf(f, "{\"at_ms\": %llu, \"hex\": \"", static_cast<unsigned long long>(t.atUs / 1000));
    for (uint8_t b : t.bytes)
        std::fprintf(f, "%02x", b);
    std::fprintf(f, "\"}\n");
    // Opening and closing the file for each frame hands over a complete line, which a test can
    // read while the model is still alive.
    std::fclose(f);
}

} // namespace radiosim
