// Device identification, pure: the requests on the wire, what is taken from
// a reply and what is refused, and the text shown.

#include "modbus/device_identity.h"
#include "report/identity_text.h"

#include "support/modbus_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

struct object {
    int id;
    std::string text;
};

// An identification reply: header, then each object as id, length, bytes.
bytes identification_reply(int address, int read_code, int conformity, int more, int next,
                           const std::vector<object>& objects, int mei = 0x0E)
{
    // The header takes eight bytes, which puts the object count at index 7, the first object's id
    // at 8 and its length at 9. Tests that patch a finished frame rely on these positions.
    bytes frame = {
        static_cast<std::uint8_t>(address),    0x2B,
        static_cast<std::uint8_t>(mei),        static_cast<std::uint8_t>(read_code),
        static_cast<std::uint8_t>(conformity), static_cast<std::uint8_t>(more),
        static_cast<std::uint8_t>(next),       static_cast<std::uint8_t>(objects.size())};
    for (const object& o : objects) {
        frame.push_back(static_cast<std::uint8_t>(o.id));
        frame.push_back(static_cast<std::uint8_t>(o.text.size()));
        frame.insert(frame.end(), o.text.begin(), o.text.end());
    }
    return with_crc(frame);
}

std::string hex(const std::uint8_t* b, int n)
{
    std::string text;
    // Room for a space, two hex digits and the terminating zero; a byte needs no more than two
    // digits.
    char piece[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", b[i]);
        text += piece;
    }
    return text;
}

std::string shown(const device_identity& identity)
{
    // Later calls reuse this buffer, but the result is returned as a std::string with its own
    // copy, so an earlier result does not change.
    static char text[identity_text_size];
    return format_identity(identity, text, sizeof text);
}

} // namespace

TEST(IdentityRequests, BytesOnTheWire)
{
    std::uint8_t request[8];
    EXPECT_EQ(build_identification_request(1, basic_identification, 0, request), 7);
    EXPECT_EQ(hex(request, 7), "01 2B 0E 01 00 70 77");
    EXPECT_EQ(build_identification_request(0x11, regular_identification, 3, request), 7);
    EXPECT_EQ(hex(request, 7), "11 2B 0E 02 03 F1 45");
    EXPECT_EQ(build_server_id_request(1, request), 4);
    EXPECT_EQ(hex(request, 4), "01 11 C0 2C");
    EXPECT_EQ(build_server_id_request(0x11, request), 4);
    EXPECT_EQ(hex(request, 4), "11 11 CD EC");
}

TEST(Identification, TakesTheObjectsOfAConsistentReply)
{
    // Object 9 is not among the ids shown by name: the reply is still accepted, and its text is
    // left out of what is shown.
    const bytes reply = identification_reply(
        5, 1, 0x81, 0x00, 0x00, {{0, "Acme"}, {1, "PM-100"}, {2, "v2.1"}, {9, "private"}});
    device_identity identity{};
    identification_page page{};
    ASSERT_TRUE(
        take_identification(reply.data(), static_cast<int>(reply.size()), 1, identity, page));
    EXPECT_EQ(page.conformity, 0x81);
    EXPECT_FALSE(page.more_follows);
    EXPECT_EQ(identity.source, identity_source::objects);
    EXPECT_EQ(shown(identity), "vendor \"Acme\", product \"PM-100\", revision \"v2.1\"");
    EXPECT_FALSE(regular_objects_offered(page.conformity));
}

TEST(Identification, AStreamInPagesAddsUp)
{
    // One identity goes through both calls, so the second page must add to the objects of the
    // first instead of clearing them. The first page tells where to go on: FF in its more-follows
    // byte and next object 3, the id the second reply begins with.
    device_identity identity{};
    identification_page page{};
    const bytes first =
        identification_reply(5, 2, 0x82, 0xFF, 3, {{0, "Acme"}, {1, "PM"}, {2, "1"}});
    ASSERT_TRUE(
        take_identification(first.data(), static_cast<int>(first.size()), 2, identity, page));
    EXPECT_TRUE(page.more_follows);
    EXPECT_EQ(page.next_object, 3);
    EXPECT_TRUE(regular_objects_offered(page.conformity));
    const bytes second = identification_reply(5, 2, 0x82, 0x00, 0,
                                              {{3, "http://a"}, {4, "Meter"}, {5, "M1"}, {6, "x"}});
    ASSERT_TRUE(
        take_identification(second.data(), static_cast<int>(second.size()), 2, identity, page));
    EXPECT_EQ(shown(identity), "vendor \"Acme\", product \"PM\", revision \"1\", url \"http://a\", "
                               "name \"Meter\", model \"M1\", application \"x\"");
}

TEST(Identification, RefusesWhatIsNotConsistent)
{
    bytes overrun = identification_reply(5, 1, 0x81, 0, 0, {{0, "Acme"}});
    // In this 16-byte frame the text is at indexes 10 to 13 and the CRC starts at 14. A length of
    // 40 would end the object at 50.
    overrun[9] = 40; // the object's length runs past the frame
    bytes short_of_crc = identification_reply(5, 1, 0x81, 0, 0, {{0, "Acme"}});
    // Two bytes of text end the object at index 12, which leaves two bytes unaccounted for before
    // the CRC at 14.
    short_of_crc[9] = 2; // the objects end before the CRC
    bytes too_many = identification_reply(5, 1, 0x81, 0, 0, {{0, "Acme"}});
    // Once the first object ends at index 14 there is just the CRC left, which must not be read as
    // an id and a length.
    too_many[7] = 2; // a second object that is not there
    const struct {
        const char* name;
        bytes reply;
        int read_code;
    } cases[] = {
        {"wrong MEI type", identification_reply(5, 1, 0x81, 0, 0, {{0, "A"}}, 0x0D), 1},
        {"other read code", identification_reply(5, 2, 0x81, 0, 0, {{0, "A"}}), 1},
        {"more follows neither 00 nor FF", identification_reply(5, 1, 0x81, 0x01, 0, {{0, "A"}}),
         1},
        {"object past the frame end", overrun, 1},
        {"objects end before the CRC", short_of_crc, 1},
        {"more objects than the frame holds", too_many, 1},
        {"shorter than a header", with_crc({5, 0x2B, 0x0E, 1, 0x81, 0}), 1},
        {"other function", with_crc({5, 0x03, 0x0E, 1, 0x81, 0, 0, 0}), 1},
    };
    for (const auto& c : cases) {
        device_identity identity{};
        identity.objects[4].present = true; // whatever was there stays
        identification_page page{};
        EXPECT_FALSE(take_identification(c.reply.data(), static_cast<int>(c.reply.size()),
                                         static_cast<std::uint8_t>(c.read_code), identity, page))
            << c.name;
        EXPECT_TRUE(identity.objects[4].present) << c.name;
        // The frame has to be checked to its end before an object is stored. In the case with too
        // many objects the first one is well formed, and storing it on the way would fail here.
        EXPECT_FALSE(identity.objects[0].present) << c.name;
    }
}

TEST(Identification, QuotesEscapesAndMissingObjects)
{
    // The quote and the backslash are escaped like the control bytes, so a text cannot end its own
    // quotes. Object 2 is present but empty and is shown as an empty pair of quotes, unlike object
    // 1, which is absent.
    const bytes reply = identification_reply(
        5, 1, 0x81, 0, 0, {{0, std::string("A\"c\\m\x1b[2Je\x7f\xff", 12)}, {2, ""}});
    device_identity identity{};
    identification_page page{};
    ASSERT_TRUE(
        take_identification(reply.data(), static_cast<int>(reply.size()), 1, identity, page));
    // The product is missing: left out with its label.
    EXPECT_EQ(shown(identity), "vendor \"A\\x22c\\x5Cm\\x1B[2Je\\x7F\\xFF\", revision \"\"");
}

TEST(ServerId, TakesTheBytesOfAnExactReply)
{
    device_identity identity{};
    const bytes reply = with_crc({5, 0x11, 4, 0x0A, 0xFF, 0x41, 0x42});
    ASSERT_TRUE(take_server_id(reply.data(), static_cast<int>(reply.size()), identity));
    EXPECT_EQ(shown(identity), "server id 0A FF 41 42");

    // Up to 251 bytes, as many as a PDU of 253 bytes holds.
    for (const int count : {1, 250, 251}) {
        SCOPED_TRACE(count);
        bytes longest = {5, 0x11, static_cast<std::uint8_t>(count)};
        std::string text = "server id";
        for (int i = 0; i < count; ++i) {
            // The bytes count down from 255, so 251 of them end at 5 and no two are equal: one
            // lost or moved would change the text.
            longest.push_back(static_cast<std::uint8_t>(255 - i));
            char piece[4];
            std::snprintf(piece, sizeof piece, " %02X", 255 - i);
            text += piece;
        }
        longest = with_crc(longest);
        device_identity taken{};
        ASSERT_TRUE(take_server_id(longest.data(), static_cast<int>(longest.size()), taken));
        EXPECT_EQ(taken.server_id_length, count);
        // The longest text is 9 + 251 * 3 = 762 characters, so identity_text_size must leave room
        // for that and the terminating zero.
        EXPECT_EQ(shown(taken), text);
    }

    // A count of 5 over four bytes, a count of 0, and another function. An identity that took
    // nothing is shown as "not available".
    for (const bytes& refused : {with_crc({5, 0x11, 5, 0x0A, 0xFF, 0x41, 0x42}),
                                 with_crc({5, 0x11, 0}), with_crc({5, 0x2B, 1, 0x0A})}) {
        device_identity nothing{};
        EXPECT_FALSE(take_server_id(refused.data(), static_cast<int>(refused.size()), nothing));
        EXPECT_EQ(shown(nothing), "not available");
    }
}

TEST(Identification, RegularObjectsFromConformityLevelTwo)
{
    const struct {
        int level;
        bool regular;
    } cases[] = {{0x01, false}, {0x81, false}, {0x02, true},  {0x82, true},
                 {0x03, true},  {0x83, true},  {0x00, false}, {0x80, false}};
    // The bit 0x80 makes no difference: 0x81 gives false like 0x01, and 0x82 gives true like 0x02.
    // Comparing the whole byte with 2 would wrongly accept 0x80 and 0x81.
    for (const auto& c : cases)
        EXPECT_EQ(regular_objects_offered(c.level), c.regular) << c.level;
}
