// Account-service JSON as the engine reads it: a notification (typed, its session message taken
// out and parsed), a device list, customData1 and the profile URL check. The first byte picks
// the reader, so one corpus covers them all.
#include <json-c/json.h>

#include <string>

#include "velnor/holepunch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static VelnorLog quiet{0, nullptr, nullptr};
    if (size < 1) return 0;
    // The input carries no terminator, so text is only valid together with len. Readers that take
    // a C string get a std::string copy instead.
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t len = size - 1;
    // A first byte of 5 gives 5 % 4 = 1, the device list.
    switch (data[0] % 4) {
        case 0: {
            json_object *n = velnor_holepunch_json_parse(text, len);
            if (!n) break;
            volatile uint32_t type = velnor_holepunch_parse_notification_type(&quiet, n);
            (void)type;
            json_object *body = velnor_holepunch_session_message_get_payload(&quiet, n);
            // Stays null when the notification yields no payload or the parse sets nothing, and is
            // passed to the free call either way.
            VelnorHolepunchSessionMessage *m = nullptr;
            if (body) velnor_holepunch_session_message_parse(&quiet, body, &m);
            velnor_holepunch_session_message_free(m);
            // The payload holds a reference of its own, released apart from the notification's;
            // json_object_put accepts null, so a missing body needs no check.
            json_object_put(body);
            json_object_put(n);
            break;
        }
        case 1: {
            // The parse result is ignored and the list is freed in every case, so the null pointer
            // and zero count must be set beforehand for input that is rejected early.
            VelnorHolepunchDevice *devices = nullptr;
            size_t count = 0;
            velnor_holepunch_parse_device_list(&quiet, text, len, &devices, &count);
            velnor_holepunch_free_device_list(&devices);
            break;
        }
        case 2: {
            // The copy supplies the terminator. A zero byte inside the input ends the text early
            // for the calls that take c_str().
            const std::string s(text, len);
            uint8_t out[16];
            velnor_holepunch_decode_custom_data1(&quiet, s.c_str(), out);
            std::string host;
            velnor_holepunch_check_profile_url(&quiet, s.c_str(), "np.kx.test", &host);
            volatile bool u = velnor_holepunch_uuid_valid(s.c_str());
            (void)u;
            // 32 bytes correspond to 64 hex digits.
            uint8_t duid[32];
            velnor_holepunch_hex_to_bytes(s.c_str(), duid, nullptr);
            break;
        }
        default: {
            VelnorHolepunchSessionMessage *m = nullptr;
            velnor_holepunch_session_message_parse_text(&quiet, text, len, &m);
            velnor_holepunch_session_message_free(m);
            volatile size_t masked = velnor_holepunch_mask_json(std::string(text, len)).size();
            (void)masked;
            break;
        }
    }
    return 0;
}
