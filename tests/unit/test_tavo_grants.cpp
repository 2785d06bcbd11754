// Tests of the record of granted client ids: the file codec (exact bytes, and every short or
// damaged image recognised) and the in-memory record that the control answers keep.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "src/tav_tavo_grants.h"
#include "proto/tav_proto_msg.h"
#include "tests/support/tav_test_support.h"
#include "util/tav_util_wire.h"

namespace {

std::vector<uint8_t> encode(const std::vector<tav_tavo_grant> &grants) {
  std::vector<uint8_t> image;
  tav_tavo_grants_encode(grants, &image);
  return image;
}

// Puts a good checksum on an image whose body was changed on purpose.
void reseal(std::vector<uint8_t> *image) {
  const size_t body = image->size() - TAVO_GRANTS_CRC_SIZE;
  put_le32(image->data() + body, tav_tavo_grants_crc32(image->data(), body));
}

const std::vector<tav_tavo_grant> kTwoPorts = {{0, 3, 1}, {0, 3, 2}, {0, 227, 9}, {5, 1, 200}};

TEST(tavo_grants_codec, ImageHasItsHeaderEntriesAndChecksumAndReadsBack) {
  EXPECT_EQ(tav_tavo_grants_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xCBF43926u);

  const std::vector<uint8_t> image = encode({{0, 3, 1}, {47, 227, 254}});
  std::vector<uint8_t> want = {'T',  'V',  'G',  'R',  0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
                               0x00, 0x00, 0x03, 0x01, 0x2F, 0xE3, 0xFE, 0,    0,    0,    0};
  put_le32(want.data() + 18, tav_tavo_grants_crc32(want.data(), 18));
  EXPECT_EQ(image, want);

  for (const std::vector<tav_tavo_grant> &grants :
       {std::vector<tav_tavo_grant>{}, kTwoPorts, std::vector<tav_tavo_grant>{{0, 3, 1}}}) {
    const std::vector<uint8_t> img = encode(grants);
    std::vector<tav_tavo_grant> back = {{9, 9, 9}};
    EXPECT_EQ(tav_tavo_grants_decode(img.data(), img.size(), &back), TAVO_RESULT_OK);
    EXPECT_EQ(back, grants);
  }
}

TEST(tavo_grants_codec, EveryCutImageIsShort) {
  const std::vector<uint8_t> image = encode(kTwoPorts);
  for (size_t len = 0; len < image.size(); ++len) {
    std::vector<tav_tavo_grant> out;
    EXPECT_EQ(tav_tavo_grants_decode(image.data(), len, &out), TAVO_RESULT_SHORT) << len;
    EXPECT_TRUE(out.empty());
  }
  std::vector<tav_tavo_grant> out;
  EXPECT_EQ(tav_tavo_grants_decode(nullptr, 0, &out), TAVO_RESULT_SHORT);
}

TEST(tavo_grants_codec, DamagedImagesAreCorrupt) {
  struct row {
    const char *what;
    size_t offset;  // byte changed
    uint8_t value;
    bool reseal;  // give the damaged image a good checksum again
    int want;
  } rows[] = {
      {"magic", 0, 'X', true, TAVO_RESULT_CORRUPT},
      {"version", 4, 2, true, TAVO_RESULT_CORRUPT},
      {"reserved field", 7, 1, true, TAVO_RESULT_CORRUPT},
      {"count one lower", 8, 3, true, TAVO_RESULT_CORRUPT},  // bytes left over
      {"count one higher", 8, 5, true, TAVO_RESULT_SHORT},
      {"count beyond any record", 11, 0x7F, true, TAVO_RESULT_CORRUPT},
      {"an entry's byte, checksum stale", 14, 7, false, TAVO_RESULT_CORRUPT},
      {"the checksum", 24, 0x00, false, TAVO_RESULT_CORRUPT},
      {"port 48", 12, 48, true, TAVO_RESULT_CORRUPT},
      {"service 0, the control service", 13, 0, true, TAVO_RESULT_CORRUPT},
      {"service 44, not booked", 13, 44, true, TAVO_RESULT_CORRUPT},
      {"client id 0xFF, the broadcast id", 14, 0xFF, true, TAVO_RESULT_CORRUPT},
  };
  const std::vector<uint8_t> good = encode(kTwoPorts);
  for (const row &r : rows) {
    std::vector<uint8_t> image = good;
    ASSERT_LT(r.offset, image.size());
    // The checksum row writes a value that differs from the good one.
    image[r.offset] = r.value == image[r.offset] ? static_cast<uint8_t>(r.value + 1) : r.value;
    if (r.reseal) reseal(&image);
    std::vector<tav_tavo_grant> out;
    EXPECT_EQ(tav_tavo_grants_decode(image.data(), image.size(), &out), r.want) << r.what;
    EXPECT_TRUE(out.empty()) << r.what;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<tav_tavo_grant> out;
  EXPECT_EQ(tav_tavo_grants_decode(longer.data(), longer.size(), &out), TAVO_RESULT_CORRUPT);
}

// The client id item of a grant or release answer: type 1, {service, client id}.
std::vector<uint8_t> id_item(uint8_t service, uint8_t client_id) {
  return {TAV_CTL_CLIENT_ID_TLV_TYPE, 0x02, 0x00, service, client_id};
}

void note(uint32_t conn_id, uint16_t ctl_msg_id, std::vector<uint8_t> items) {
  tav_tavo_grants_note_response(conn_id, ctl_msg_id, items.data(), static_cast<int>(items.size()));
}

std::vector<tav_tavo_grant> record() {
  std::vector<tav_tavo_grant> out;
  tav_tavo_grants_copy(&out);
  return out;
}

TEST(tavo_grants_record, GrantsAndReleasesOfBookedServicesAreKeptPortByPort) {
  tav_tavo_grants_forget_all();
  note(1, TAV_CTL_GET_CLIENT_ID, id_item(3, 7));
  note(0, TAV_CTL_GET_CLIENT_ID, id_item(227, 2));
  note(0, TAV_CTL_GET_CLIENT_ID, id_item(3, 5));
  note(0, TAV_CTL_GET_CLIENT_ID, id_item(3, 5));  // the same grant twice is one id
  // Not recorded: other answers, services the book does not keep, a missing item, bad port.
  note(0, TAV_CTL_SET_DATA_FORMAT, id_item(3, 6));
  note(0, TAV_CTL_GET_CLIENT_ID, id_item(44, 6));
  note(0, TAV_CTL_GET_CLIENT_ID, id_item(0, 6));
  note(0, TAV_CTL_GET_CLIENT_ID, {});
  note(48, TAV_CTL_GET_CLIENT_ID, id_item(3, 6));
  EXPECT_EQ(record(), (std::vector<tav_tavo_grant>{{0, 3, 5}, {0, 227, 2}, {1, 3, 7}}));

  note(0, TAV_CTL_RELEASE_CLIENT_ID, id_item(3, 5));
  note(1, TAV_CTL_RELEASE_CLIENT_ID, id_item(227, 2));  // another port's id stays
  EXPECT_EQ(record(), (std::vector<tav_tavo_grant>{{0, 227, 2}, {1, 3, 7}}));

  tav_tavo_grants_forget_all();
  EXPECT_TRUE(record().empty());
}

// A FIFO where the record or its new file belongs: start-up neither waits in its open nor
// takes it for a record; the record is written as a regular file after it. A start-up that
// waits in the open is let go by opening the FIFO's other end, and fails the case.
TEST(tavo_grants_record, AFifoInPlaceOfTheRecordOrItsNewFileHoldsNothingUp) {
  struct row {
    const char *name;
    const char *fifo;  // file name under the record's directory
    const char *log;
  } rows[] = {
      {"record", TAVO_GRANTS_FILE, "tav_tavo_grants: granted_ids is not a regular file, ignored\n"},
      {"new file", TAVO_GRANTS_NEW_FILE,
       "tav_tavo_grants: granted_ids.new is not a regular file, removed\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tav_test_root root;
    ASSERT_TRUE(root.make_dirs(TAVO_GRANTS_DIR));
    ASSERT_EQ(::chmod(root.under(TAVO_GRANTS_DIR).c_str(), 0700), 0);
    const std::string fifo = root.under(TAVO_GRANTS_DIR) + "/" + r.fifo;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    stderr_capture log;
    std::future<void> started = std::async(std::launch::async, [] {
      tav_tavo_grants_start();
      std::vector<uint8_t> item = {TAV_CTL_CLIENT_ID_TLV_TYPE, 0x02, 0x00, 3, 5};
      tav_tavo_grants_note_response(0, TAV_CTL_GET_CLIENT_ID, item.data(),
                                    static_cast<int>(item.size()));
    });
    const bool in_time = started.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) {
      // Let the blocked open go: a writer at the other end of the FIFO.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (rd >= 0) ::close(rd);
    }
    started.wait();
    log.restore();
    tav_tavo_grants_deinit();
    EXPECT_TRUE(in_time) << "start-up waited in the open of a FIFO";
    EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();

    struct stat st;
    ASSERT_EQ(
        ::lstat(root.under(TAVO_GRANTS_DIR).append("/").append(TAVO_GRANTS_FILE).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string image =
        tav_test_read_file(root.under(TAVO_GRANTS_DIR) + "/" + TAVO_GRANTS_FILE);
    std::vector<tav_tavo_grant> back;
    EXPECT_EQ(tav_tavo_grants_decode(reinterpret_cast<const uint8_t *>(image.data()), image.size(),
                                     &back),
              TAVO_RESULT_OK);
    EXPECT_EQ(back, (std::vector<tav_tavo_grant>{{0, 3, 5}}));
  }
}

}  // namespace
