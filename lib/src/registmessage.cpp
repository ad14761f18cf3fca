// The registration messages: the request (filler, aeropause and enciphered client text,
// and its header) and the console's response (status and length, then the deciphered body).
// The deciphered body holds the console's keys: it is logged only as key names and public
// values.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/http.h"
#include "velnor/regist.h"

namespace {
// Layout of the 480-byte head of the body.
constexpr uint8_t kFiller = 'A';
// Before PS4_10_0 the whole aeropause sits in one run, bytes 284 to 299 of the head. Later targets
// split it into two halves of 8 bytes at the offsets below.
constexpr size_t kAeropausePre10Offset = 284;
constexpr size_t kAeropauseFirstHalfOffset = 401;   // aeropause bytes 0..7
constexpr size_t kAeropauseSecondHalfOffset = 199;  // aeropause bytes 8..15
// The two column offsets, 397 and 0, lie outside both aeropause halves (401 to 408 and 199 to
// 206), so writing the halves leaves the column bytes as they were.
constexpr size_t kKeyColumnOffset = 397;
constexpr size_t kAeropauseColumnOffset = 0;
constexpr size_t kAeropauseHalf = 8;

constexpr int kStatusOk = 200;
// Taking the sizes from the struct keeps the length checks in step with its fields. For the text
// fields the size includes the terminating zero.
constexpr size_t kApSsidSize = sizeof(VelnorRegisteredConsole::ap_ssid);
constexpr size_t kApBssidSize = sizeof(VelnorRegisteredConsole::ap_bssid);
constexpr size_t kApKeySize = sizeof(VelnorRegisteredConsole::ap_key);
constexpr size_t kApNameSize = sizeof(VelnorRegisteredConsole::ap_name);
constexpr size_t kNicknameSize = sizeof(VelnorRegisteredConsole::console_nickname);
constexpr size_t kRegistKeySize = sizeof(VelnorRegisteredConsole::regist_key);
constexpr size_t kRpKeySize = sizeof(VelnorRegisteredConsole::rp_key);
constexpr size_t kMacSize = sizeof(VelnorRegisteredConsole::console_mac);

// Relies on the numeric order of the VelnorTarget values: a new target must be placed on the
// correct side of PS4_10_0.
bool target_is_pre10(VelnorTarget target) { return target < VELNOR_TARGET_PS4_10_0; }

// The two oldest targets named here share one path and PS5 targets have their own. Whatever is
// left falls through to the newer PS4 path.
const char *request_path(VelnorTarget target) {
    if (target == VELNOR_TARGET_PS4_8_0 || target == VELNOR_TARGET_PS4_9_0) return "/sce/rp/regist";
    if (velnor_target_is_ps5(target)) return "/sie/ps5/rp/sess/rgst";
    return "/sie/ps4/rp/sess/rgst";
}

// OPENSSL_cleanse is used because a plain memset of memory that is not read again may be optimised
// away, which would leave key material behind.
void wipe_rpcrypt(VelnorRPCrypt *rpcrypt) {
    OPENSSL_cleanse(rpcrypt, sizeof(*rpcrypt));
    rpcrypt->ready = false;
}

// Returns 0 to 15, or -1 for anything else, so callers can detect a bad digit by its sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes `len` hex digits (even) into out; false on any non-hex digit.
bool hex_decode(const char *text, size_t len, uint8_t *out) {
    // Bytes are written as they are decoded, so a bad digit late in the text leaves a partly
    // filled output. The callers clear the field when this returns false.
    for (size_t i = 0; i < len / 2; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 0x4f.
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Reverses the parser's last-first list so that keys are handled in the order they came.
VelnorHttpHeader *reverse_headers(VelnorHttpHeader *list) {
    // Relinks the existing nodes without allocating. The old head becomes the tail, so the caller
    // must go on with the returned pointer, also when freeing the list.
    VelnorHttpHeader *out = nullptr;
    while (list) {
        VelnorHttpHeader *next = list->next;
        list->next = out;
        out = list;
        list = next;
    }
    return out;
}

// Stores a text value that must be shorter than its field.
void store_text(VelnorLog *log, const char *key, const char *value, char *field, size_t field_size) {
    const size_t len = strlen(value);
    // A value as long as the field is refused too, since the terminator needs one byte. The field
    // then keeps its earlier content, and only the key name is logged because the value may be
    // secret.
    if (len >= field_size) {
        VELNOR_LOGW(log, "Regist value for %s in response is too long", key);
        return;
    }
    memcpy(field, value, len + 1);
}
}  // namespace

// On entry *inout_size is the capacity of body, on success the number of bytes to send, and on
// failure 0. rpcrypt is wiped on every failure path, and on success it stays set up with the key
// that enciphered the text.
VelnorErrorCode velnor_regist_request_payload_format(VelnorTarget target, const uint8_t ambassador[16], uint8_t *body,
                                                     size_t *inout_size, VelnorRPCrypt *rpcrypt,
                                                     const char *online_id, const uint8_t *account_id, uint32_t pin,
                                                     const VelnorHolepunchRegistInfo *holepunch_info) {
    const size_t capacity = *inout_size;
    *inout_size = 0;
    wipe_rpcrypt(rpcrypt);
    if (capacity < VELNOR_REGIST_PAYLOAD_HEAD_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const bool pre10 = target_is_pre10(target);
    // The online ID is used only before PS4_10_0, where it takes precedence over an account ID.
    // Newer targets ignore it and must have an account ID.
    const bool with_online_id = pre10 && online_id;
    if (!with_online_id && !account_id) return VELNOR_ERR_INVALID_DATA;

    // The fill has to come first: it also supplies the bytes from which the columns are read
    // below.
    memset(body, kFiller, VELNOR_REGIST_PAYLOAD_HEAD_SIZE);
    uint8_t aeropause[VELNOR_RPCRYPT_KEY_SIZE];
    VelnorErrorCode err;
    if (pre10) {
        err = velnor_rpcrypt_init_regist_ps4_pre10(rpcrypt, ambassador, pin);
        if (err == VELNOR_ERR_SUCCESS) err = velnor_rpcrypt_aeropause_ps4_pre10(aeropause, ambassador);
        if (err == VELNOR_ERR_SUCCESS) memcpy(body + kAeropausePre10Offset, aeropause, sizeof(aeropause));
    } else {
        // Both columns come from the filler, read before anything is written.
        const size_t key_column = body[kKeyColumnOffset] & (VELNOR_RPCRYPT_REGIST_COLUMNS - 1);
        // The filler 'A' is 65, so the column is 65 >> 3 = 8. Shifting a byte by 3 can give no
        // more than 31. The mask for the key column above acts as a modulo only while the column
        // count is a power of two.
        const size_t aeropause_column = body[kAeropauseColumnOffset] >> 3;
        // With holepunch data the key is derived from that data, and the PIN is not used at all.
        if (holepunch_info) {
            err = velnor_rpcrypt_init_regist_psn(rpcrypt, target, ambassador, key_column, holepunch_info->custom_data1,
                                                 holepunch_info->data1, holepunch_info->data2);
            if (err == VELNOR_ERR_SUCCESS)
                err = velnor_rpcrypt_aeropause_psn(target, aeropause_column, aeropause, ambassador);
        } else {
            err = velnor_rpcrypt_init_regist(rpcrypt, target, ambassador, key_column, pin);
            if (err == VELNOR_ERR_SUCCESS) err = velnor_rpcrypt_aeropause(target, aeropause_column, aeropause, ambassador);
        }
        if (err == VELNOR_ERR_SUCCESS) {
            memcpy(body + kAeropauseFirstHalfOffset, aeropause, kAeropauseHalf);
            memcpy(body + kAeropauseSecondHalfOffset, aeropause + kAeropauseHalf, kAeropauseHalf);
        }
    }
    // Shared exit for both branches: each later step is skipped once err is set, so the first
    // failure is the one returned.
    if (err != VELNOR_ERR_SUCCESS) {
        wipe_rpcrypt(rpcrypt);
        return err;
    }

    char *text = reinterpret_cast<char *>(body + VELNOR_REGIST_PAYLOAD_HEAD_SIZE);
    // May be 0 when the capacity is exactly the head size. The length check after formatting then
    // reports the buffer as too small.
    const size_t room = capacity - VELNOR_REGIST_PAYLOAD_HEAD_SIZE;
    int len;
    if (with_online_id) {
        len = snprintf(text, room, "Client-Type: Windows\r\nNp-Online-Id: %s\r\n", online_id);
    } else {
        char account_b64[velnor_base64_encoded_size(VELNOR_REGIST_ACCOUNT_ID_SIZE)];
        velnor_base64_encode(account_id, VELNOR_REGIST_ACCOUNT_ID_SIZE, account_b64, sizeof(account_b64));
        std::string client_type = "Windows";
        // Older targets keep the plain "Windows" client type, while newer ones take theirs from
        // the constants, and a failed lookup ends the request.
        if (!pre10) {
            err = velnor_constants_text(nullptr, "regist_client_id", &client_type);
            if (err != VELNOR_ERR_SUCCESS) {
                wipe_rpcrypt(rpcrypt);
                return err;
            }
        }
        len = snprintf(text, room, "Client-Type: %s\r\nNp-AccountId: %s\r\n", client_type.c_str(), account_b64);
    }
    // snprintf returns the length the full text would need, so a result equal to room already
    // means that the last character was cut off.
    if (len < 0 || size_t(len) >= room) {
        wipe_rpcrypt(rpcrypt);
        return len < 0 ? VELNOR_ERR_UNKNOWN : VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    // Enciphers in place and covers only the len characters of text. The head stays as written,
    // and the terminating zero is not counted in the body size.
    err = velnor_rpcrypt_encrypt(rpcrypt, 0, reinterpret_cast<uint8_t *>(text), reinterpret_cast<uint8_t *>(text),
                                 size_t(len));
    if (err != VELNOR_ERR_SUCCESS) {
        wipe_rpcrypt(rpcrypt);
        return err;
    }
    *inout_size = VELNOR_REGIST_PAYLOAD_HEAD_SIZE + size_t(len);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_regist_request_header_format(VelnorTarget target, const char *host, size_t body_size,
                                                    char *out, size_t out_size, size_t *out_len) {
    *out_len = 0;
    char version_line[32] = "";
    // Targets below PS4_9_0 send no RP-Version line. Where there is one it carries its own line
    // end, so the final line break in the format below closes the header in both cases.
    if (target >= VELNOR_TARGET_PS4_9_0) {
        // A target without a version text would put a broken RP-Version line on the wire.
        const char *version = velnor_rp_version_string(target);
        if (!version) return VELNOR_ERR_INVALID_DATA;
        // The fixed text takes 14 of the 32 bytes and the terminator one, which leaves 17
        // characters for the version. A longer one would be cut and lose its line end.
        snprintf(version_line, sizeof(version_line), "RP-Version: %s\r\n", version);
    }
    const int len = snprintf(out, out_size,
                             "POST %s HTTP/1.1\r\n HTTP/1.1\r\nHOST: %s\r\nUser-Agent: remoteplay Windows\r\n"
                             "Connection: close\r\nContent-Length: %llu\r\n%s\r\n",
                             request_path(target), host, static_cast<unsigned long long>(body_size), version_line);
    if (len < 0) return VELNOR_ERR_UNKNOWN;
    // Two limits apply: the protocol maximum, which may be reached exactly, and the caller's
    // buffer, which must also hold the terminator.
    if (size_t(len) > VELNOR_REGIST_HEADER_MAX || size_t(len) >= out_size) return VELNOR_ERR_BUFFER_TOO_SMALL;
    *out_len = size_t(len);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_regist_response_header_evaluate(VelnorLog *log, char *buf, size_t header_size,
                                                       size_t buf_capacity, size_t *out_content_length) {
    *out_content_length = 0;
    VELNOR_LOGV(log, "Regist response HTTP header:");
    // Dumped before the parser is handed the writable buffer, so the log shows the bytes as they
    // were passed in.
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(buf), header_size);

    VelnorHttpResponse response;
    VelnorErrorCode err = velnor_http_response_parse(&response, buf, header_size);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to pare response HTTP header");
        return err;
    }
    if (response.code != kStatusOk) {
        VELNOR_LOGE(log, "Regist received HTTP code %d", response.code);
        if (const char *reason = velnor_http_header_find(response.headers, "RP-Application-Reason")) {
            // Read as hexadecimal with or without a 0x prefix: "1f" becomes 31 and is logged as
            // 0x1f. Text that is not a number gives 0.
            const uint32_t value = uint32_t(strtoul(reason, nullptr, 16));
            VELNOR_LOGE(log, "Reported Application Reason: %#x (%s)", value,
                        velnor_rp_application_reason_string(value));
        }
        velnor_http_response_fini(&response);
        return VELNOR_ERR_UNKNOWN;
    }

    const char *length_text = velnor_http_header_find(response.headers, "Content-Length");
    unsigned long long length = 0;
    // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // value, so the first character must be a digit.
    if (length_text && length_text[0] >= '0' && length_text[0] <= '9') {
        char *end = nullptr;
        // strtoull sets errno on overflow but does not reset it on success, so it is cleared
        // first.
        errno = 0;
        length = strtoull(length_text, &end, 0);
        // Trailing characters and overflow both become 0, which joins them with a missing header
        // and a true zero length in the single check below.
        if (errno != 0 || *end != '\0') length = 0;
    }
    // Released only here, after the last use of length_text, which was looked up in the response's
    // headers.
    velnor_http_response_fini(&response);
    if (length == 0) {
        VELNOR_LOGE(log, "Regist response does not contain or contains invalid Content-Length");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    // The body must fit behind the header in the same buffer. Testing header_size first keeps the
    // subtraction from wrapping: with a capacity of 1000 and a header of 300, up to 700 bytes are
    // accepted.
    if (header_size > buf_capacity || length > buf_capacity - header_size) {
        VELNOR_LOGE(log, "Regist response content too big");
        return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    *out_content_length = size_t(length);
    return VELNOR_ERR_SUCCESS;
}

// Expects buf to be deciphered already and reads it as lines in HTTP header form. Fields are
// filled as they are met, so after an error console may be partly filled and must not be used.
VelnorErrorCode velnor_regist_response_payload_parse(VelnorLog *log, VelnorTarget target, char *buf, size_t size,
                                                     VelnorRegisteredConsole *console) {
    memset(console, 0, sizeof(*console));
    console->target = target;
    VELNOR_LOGI(log, "Regist response payload (decrypted):");

    VelnorHttpHeader *headers = nullptr;
    if (velnor_http_header_parse(&headers, buf, size) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to parse response payload HTTP header");
        VELNOR_LOGE(log, "Regist failed to parse response payload");
        return VELNOR_ERR_INVALID_DATA;
    }
    // The order matters for repeated keys: the later value is the one that replaces the earlier.
    headers = reverse_headers(headers);

    const bool ps5 = velnor_target_is_ps5(target);
    // Names belonging to the other console family match nothing here and are handled as unknown,
    // so their required flags stay false.
    const char *nickname_key = ps5 ? "PS5-Nickname" : "PS4-Nickname";
    const char *regist_key_key = ps5 ? "PS5-RegistKey" : "PS4-RegistKey";
    const char *mac_key = ps5 ? "PS5-Mac" : "PS4-Mac";
    // The last occurrence of a key decides its flag: an invalid repeat turns an earlier valid one
    // back to false.
    bool regist_key_ok = false, rp_key_ok = false, mac_ok = false;

    for (const VelnorHttpHeader *h = headers; h; h = h->next) {
        const char *key = h->key;
        const char *value = h->value;
        const size_t len = strlen(value);
        bool secret = false;
        bool known = true;
        if (strcmp(key, "AP-Ssid") == 0) {
            store_text(log, key, value, console->ap_ssid, kApSsidSize);
        } else if (strcmp(key, "AP-Bssid") == 0) {
            store_text(log, key, value, console->ap_bssid, kApBssidSize);
        } else if (strcmp(key, "AP-Key") == 0) {
            secret = true;
            store_text(log, key, value, console->ap_key, kApKeySize);
        } else if (strcmp(key, "AP-Name") == 0) {
            store_text(log, key, value, console->ap_name, kApNameSize);
        } else if (strcmp(key, nickname_key) == 0) {
            store_text(log, key, value, console->console_nickname, kNicknameSize);
        } else if (strcmp(key, regist_key_key) == 0) {
            secret = true;
            // A shorter key is allowed and fills only the front, so 8 digits set 4 bytes and the
            // rest must be zero. Without clearing, a repeat could keep the tail of a longer
            // earlier key.
            memset(console->regist_key, 0, kRegistKeySize);
            regist_key_ok = len % 2 == 0 && len <= 2 * kRegistKeySize && hex_decode(value, len, console->regist_key);
            if (!regist_key_ok) {
                VELNOR_LOGE(log, "Regist received invalid RegistKey in response");
                memset(console->regist_key, 0, kRegistKeySize);
            }
        } else if (strcmp(key, "RP-KeyType") == 0) {
            console->rp_key_type = uint32_t(strtoul(value, nullptr, 0));
        } else if (strcmp(key, "RP-Key") == 0) {
            secret = true;
            // Unlike the RegistKey, this must have the exact length. The length test comes first,
            // so hex_decode cannot write past the field.
            rp_key_ok = len == 2 * kRpKeySize && hex_decode(value, len, console->rp_key);
            if (!rp_key_ok) {
                VELNOR_LOGE(log, "Regist received invalid key in response");
                memset(console->rp_key, 0, kRpKeySize);
            }
        } else if (strcmp(key, mac_key) == 0) {
            // Expects bare hex digits: separators such as colons are rejected. The address is
            // treated as public and so appears in the log.
            mac_ok = len == 2 * kMacSize && hex_decode(value, len, console->console_mac);
            if (!mac_ok) {
                VELNOR_LOGE(log, "Regist received invalid MAC Address in response");
                memset(console->console_mac, 0, kMacSize);
            }
        } else if (strcmp(key, "RP-SupportCmd") == 0) {
            VELNOR_LOGI(log, "RP-Support Cmd: %u", unsigned(strtoul(value, nullptr, 0)));
            continue;  // already in the log
        } else {
            known = false;
            // Only the name is logged, because an unrecognised value could be a secret.
            VELNOR_LOGI(log, "Regist received unknown key %s in response payload", key);
        }
        // The redacted form of the payload: names and public values, never a key.
        if (known && secret)
            VELNOR_LOGI(log, "  %s: (%zu characters, not shown)", key, len);
        else if (known)
            VELNOR_LOGI(log, "  %s: %s", key, value);
    }
    // key and value come from the list nodes, so the list is freed only once the loop has finished
    // with them.
    velnor_http_header_free(headers);

    // These three values are required, and the first one lacking ends the parse. The access point
    // fields, nickname and key type are optional and stay zero when absent.
    if (!regist_key_ok) {
        VELNOR_LOGE(log, "Regist response is missing RegistKey (or it was invalid)");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    if (!mac_ok) {
        VELNOR_LOGE(log, "Regist response is missing MAC Adress (or it was invalid)");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    if (!rp_key_ok) {
        VELNOR_LOGE(log, "Regist response is missing key (or it was invalid)");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    return VELNOR_ERR_SUCCESS;
}
