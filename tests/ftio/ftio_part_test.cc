// Reading a stream in parts through descriptors of their own; what open() reads
// and what it leaves for later; failures while records are read, as values.
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "ftio_test_util.h"

namespace {

using namespace ftio_test;
namespace fs = std::filesystem;

bytes stream_of(const std::vector<bytes>& recs, std::uint16_t d_version = 5, ft::byte_order bo = ft::byte_order::little,
                int level = 0) {
  ft::write_options o;
  o.d_version = d_version;
  o.byte_order = bo;
  o.z_level = level;
  return write_stream(o, recs);
}

// A stream-version-1 stream of n records (60 bytes each on disk), and what each
// converted record holds in its unix_secs and srcaddr.
bytes v1_stream(std::uint32_t n, bool big_endian) {
  bytes s(360, 0);
  s[0] = 0xCF, s[1] = 0x10, s[2] = big_endian ? 2 : 1, s[3] = 1;
  s[big_endian ? 5 : 4] = 5;  // d_version 5
  for (std::uint32_t i = 0; i < n; ++i) {
    bytes r(60, 0);
    auto put32 = [&](std::size_t off, std::uint32_t v) {
      for (int b = 0; b < 4; ++b)
        r[off + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(v >> (big_endian ? 24 - 8 * b : 8 * b));
    };
    put32(0, 1600000000 + i);  // unix_secs
    put32(8, 0x0A000000 + i);  // srcaddr
    s.insert(s.end(), r.begin(), r.end());
  }
  return s;
}

std::uint32_t u32_at(const bytes& rec, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, rec.data() + off, 4);
  return v;
}

struct split_case {
  const char* what;
  std::vector<std::uint64_t> splits;
};

// Parts that follow each other give exactly the whole stream's records, whatever
// the cuts: at 0, at block boundaries and beside them, one record, none.
TEST(FtioPart, ConcatenatedPartsGiveTheWholeStream) {
  test_support::temp_dir dir;
  struct stream_case {
    const char* name;
    bytes data;
  };
  std::vector<stream_case> streams;
  streams.push_back({"v5", stream_of(random_records(64, 20000, 1))});
  streams.push_back({"1005 big-endian", stream_of(random_records(72, 20000, 2), 1005, ft::byte_order::big)});
  streams.push_back({"v1 record format", stream_of(random_records(60, 9000, 3), 1)});
  streams.push_back({"stream version 1", v1_stream(3000, true)});
  streams.push_back({"empty", stream_of({})});
  for (const auto& st : streams) {
    SCOPED_TRACE(st.name);
    const fs::path p = dir / "s.ft";
    put_file(p, st.data);
    const read_result whole = read_path(p);
    ASSERT_EQ(whole.end, ft::end_reason::eof);
    const std::uint64_t n = whole.recs.size();
    const split_case cases[] = {
        {"one part", {0}},
        {"halves", {0, n / 2}},
        {"odd cuts", {0, 1, 7, n / 3 + 1, n / 3 + 2, n - std::min<std::uint64_t>(n, 5)}},
        {"a part of none", {0, n / 2, n / 2}},
        {"the last part empty", {0, n}},
        {"many", {0, n / 8, n / 4, n / 2, n / 2 + 4095, n - 1}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::uint64_t> splits = c.splits;
      for (auto& s : splits) s = std::min(s, n);
      std::sort(splits.begin(), splits.end());
      const std::vector<read_result> parts = read_parts(p, splits);
      ASSERT_EQ(parts.size(), splits.size());
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].end, ft::end_reason::eof) << "part " << i << ": " << parts[i].end_message;
        EXPECT_EQ(parts[i].layout.size, whole.layout.size);
        EXPECT_EQ(parts[i].hdr.d_version, whole.hdr.d_version);
        if (i + 1 < parts.size()) {
          EXPECT_EQ(parts[i].recs.size(), splits[i + 1] - splits[i]);
        }
      }
      EXPECT_TRUE(joined(parts) == whole.recs);
    }
  }
}

// The part that reads to the end judges the end as the whole stream's reader: a
// cut record, a finished header's flow count against first + records read.
TEST(FtioPart, TheLastPartJudgesTheEnd) {
  test_support::temp_dir dir;
  const auto recs = random_records(64, 1000, 4);
  const bytes good = stream_of(recs);
  std::uint32_t d;
  std::memcpy(&d, good.data() + 4, 4);

  bytes cut = good;
  cut.resize(cut.size() - 30);
  put_file(dir / "cut.ft", cut);
  std::vector<read_result> parts = read_parts(dir / "cut.ft", {0, 500});
  EXPECT_EQ(parts[0].end, ft::end_reason::eof);
  EXPECT_EQ(parts[1].end, ft::end_reason::truncated_record);
  EXPECT_EQ(joined(parts).size(), 999u);

  // The flow count (1000) patched to 1001: the last part says so, the others
  // cannot know.
  bytes counted = good;
  for (std::size_t p = 8; p + 8 <= d;) {
    std::uint16_t t, l;
    std::memcpy(&t, &counted[p], 2);
    std::memcpy(&l, &counted[p + 2], 2);
    if (t == 0x0A) {
      const std::uint32_t c = 1001;
      std::memcpy(&counted[p + 4], &c, 4);
    }
    p += 4 + l;
  }
  put_file(dir / "counted.ft", counted);
  EXPECT_EQ(read_path(dir / "counted.ft").end, ft::end_reason::count_mismatch);
  parts = read_parts(dir / "counted.ft", {0, 300, 999});
  EXPECT_EQ(parts[0].end, ft::end_reason::eof);
  EXPECT_EQ(parts[1].end, ft::end_reason::eof);
  EXPECT_EQ(parts[2].end, ft::end_reason::count_mismatch);
  EXPECT_EQ(parts[2].recs.size(), 1u);
  put_file(dir / "good.ft", good);
  parts = read_parts(dir / "good.ft", {0, 999});
  EXPECT_EQ(parts[1].end, ft::end_reason::eof) << "1000 records as counted";
}

// A part with a count that meets the end of the file first: the file shrank.
TEST(FtioPart, APartPastTheEndOfTheFileSaysTheFileShrank) {
  test_support::temp_dir dir;
  const auto recs = random_records(64, 100000, 5);
  const fs::path p = dir / "s.ft";
  put_file(p, stream_of(recs));
  ft::result<ft::reader> whole = ft::reader::open(kavro::unique_fd(::open(p.c_str(), O_RDONLY)));
  ASSERT_TRUE(whole.ok());

  // Asked for more than there is.
  ft::result<ft::reader> over = whole->part(kavro::unique_fd(::open(p.c_str(), O_RDONLY)), 99000, 2000);
  ASSERT_TRUE(over.ok()) << over.error().message;
  read_result r;
  read_all(*over, r);
  EXPECT_EQ(r.end, ft::end_reason::shrank);
  EXPECT_EQ(r.end_message, "the file shrank while it was being read");
  EXPECT_EQ(r.recs.size(), 1000u);
  EXPECT_TRUE(std::equal(r.recs.begin(), r.recs.end(), recs.begin() + 99000));

  // Cut, inside a record, after the part was made and its first batch read (a
  // first read of less than 3.8 MB).
  ft::result<ft::reader> part = whole->part(kavro::unique_fd(::open(p.c_str(), O_RDONLY)), 100, 99900);
  ASSERT_TRUE(part.ok());
  ASSERT_GT(part->next_batch(10).count, 0u);
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(whole->header().size + 64 * 60000 + 10)), 0);
  std::size_t rest = 0;
  while (const ft::batch b = part->next_batch(333)) rest += b.count;
  EXPECT_EQ(part->end(), ft::end_reason::shrank);
  EXPECT_EQ(part->records_read(), 10 + rest);
  EXPECT_EQ(part->records_read(), 59900u) << "the records 100 to 59999 left whole";

  // The same cut, read to the end: a cut record, as for a whole stream.
  ft::result<ft::reader> tail = whole->part(kavro::unique_fd(::open(p.c_str(), O_RDONLY)), 50000, std::nullopt);
  ASSERT_TRUE(tail.ok());
  read_result t;
  read_all(*tail, t);
  EXPECT_EQ(t.end, ft::end_reason::truncated_record);
  EXPECT_EQ(t.recs.size(), 10000u);
}

// A stream that begins past the start of its file: parts count from where the
// header began, not from the start of the file.
TEST(FtioPart, AStreamAtAnOffsetOfItsFileIsCutFromWhereItsHeaderBegins) {
  test_support::temp_dir dir;
  const auto recs = random_records(72, 5000, 6);
  bytes data(1000, 0xEE);
  const bytes s = stream_of(recs, 1005, ft::byte_order::big);
  data.insert(data.end(), s.begin(), s.end());
  const fs::path p = dir / "o.ft";
  put_file(p, data);
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  ft::result<ft::reader> whole = ft::reader::open(kavro::unique_fd(fd));
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  ASSERT_TRUE(whole->splittable());
  const std::uint64_t splits[] = {0, 1, 2500, 4999};
  std::vector<bytes> got;
  for (std::size_t i = 0; i < std::size(splits); ++i) {
    std::optional<std::uint64_t> n;
    if (i + 1 < std::size(splits)) n = splits[i + 1] - splits[i];
    const int pfd = ::open(p.c_str(), O_RDONLY);
    ::lseek(pfd, 12345, SEEK_SET);  // a part's own offset does not matter
    ft::result<ft::reader> part = whole->part(kavro::unique_fd(pfd), splits[i], n);
    ASSERT_TRUE(part.ok()) << part.error().message;
    read_result r;
    read_all(*part, r);
    EXPECT_EQ(r.end, ft::end_reason::eof);
    got.insert(got.end(), r.recs.begin(), r.recs.end());
  }
  EXPECT_TRUE(got == recs);
  read_result r;
  read_all(*whole, r);
  EXPECT_EQ(r.end, ft::end_reason::eof);
  EXPECT_TRUE(r.recs == recs);
}

// The run's threads each make their own parts of one reader at once, through
// descriptors of their own or through the reader's one descriptor.
TEST(FtioPart, PartsMadeFromManyThreadsAtOnceReadEveryRecordOnce) {
  test_support::temp_dir dir;
  const auto recs = random_records(64, 40000, 7);
  const fs::path p = dir / "t.ft";
  put_file(p, stream_of(recs));
  ft::result<ft::reader> whole = ft::reader::open(kavro::unique_fd(::open(p.c_str(), O_RDONLY)));
  ASSERT_TRUE(whole.ok());
  constexpr int threads = 8;
  constexpr std::uint64_t each = 40000 / threads;
  std::vector<std::vector<bytes>> got(threads);
  std::vector<ft::end_reason> ends(threads, ft::end_reason::reading);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        got[t].clear();
        const ft::reader& shared = *whole;
        std::optional<std::uint64_t> n;
        if (t + 1 < threads) n = each;
        ft::result<ft::reader> part = t % 2 == 0
                                          ? shared.part(kavro::unique_fd(::open(p.c_str(), O_RDONLY)), t * each, n)
                                          : shared.part(t * each, n);
        if (!part) return;
        while (const ft::batch b = part->next_batch(1000))
          for (std::size_t i = 0; i < b.count; ++i) got[t].emplace_back(b[i], b[i] + 64);
        ends[t] = part->end();
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<bytes> all;
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(ends[t], ft::end_reason::eof) << "thread " << t;
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  EXPECT_TRUE(all == recs);
}

TEST(FtioPart, PartsAreRefusedWhereTheyCannotBeRead) {
  test_support::temp_dir dir;
  const auto recs = random_records(64, 100, 8);
  put_file(dir / "z.ft", stream_of(recs, 5, ft::byte_order::little, 6));
  put_file(dir / "p.ft", stream_of(recs));
  put_file(dir / "other.ft", stream_of(recs));
  auto refused = [](const ft::reader& r, int fd, const char* message) {
    const ft::result<ft::reader> part = r.part(kavro::unique_fd(fd), 0, 10);
    ASSERT_FALSE(part.ok());
    EXPECT_EQ(part.error().kind, ft::error_kind::bad_argument);
    EXPECT_EQ(part.error().message, message);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor was left open";
  };

  ft::result<ft::reader> z = ft::reader::open(kavro::unique_fd(::open((dir / "z.ft").c_str(), O_RDONLY)));
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->splittable());
  refused(*z, ::open((dir / "z.ft").c_str(), O_RDONLY),
          "the stream cannot be read in parts (compressed, or not a regular file)");
  EXPECT_EQ(z->part(0, 10).error().kind, ft::error_kind::bad_argument);  // nor through its own descriptor

  int pp[2];
  ASSERT_EQ(::pipe(pp), 0);
  const bytes plain = file_bytes(dir / "p.ft");
  std::thread w([&] {
    [[maybe_unused]] auto n = ::write(pp[1], plain.data(), plain.size());
    ::close(pp[1]);
  });
  ft::result<ft::reader> piped = ft::reader::open(kavro::unique_fd(pp[0]));
  ASSERT_TRUE(piped.ok());
  EXPECT_FALSE(piped->splittable());
  refused(*piped, ::open((dir / "p.ft").c_str(), O_RDONLY),
          "the stream cannot be read in parts (compressed, or not a regular file)");
  read_result r;
  read_all(*piped, r);
  w.join();
  EXPECT_TRUE(r.recs == recs);

  ft::result<ft::reader> file = ft::reader::open(kavro::unique_fd(::open((dir / "p.ft").c_str(), O_RDONLY)));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->splittable());
  refused(*file, ::open((dir / "other.ft").c_str(), O_RDONLY), "a part's descriptor must be of the stream's own file");
  const ft::result<ft::reader> far =
      file->part(kavro::unique_fd(::open((dir / "p.ft").c_str(), O_RDONLY)), std::uint64_t{1} << 62, 1);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().kind, ft::error_kind::bad_argument);
}

// open() reads the header and nothing more: what follows is still in the pipe,
// and a file's offset is at the first record.
TEST(FtioOpen, ReadsExactlyTheHeader) {
  const auto recs = random_records(64, 3, 9);
  for (int level : {0, 6}) {
    SCOPED_TRACE(testing::Message() << "z" << level);
    const bytes s = stream_of(recs, 5, ft::byte_order::little, level);
    std::uint32_t d;
    std::memcpy(&d, s.data() + 4, 4);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The whole stream in the pipe, its write end left open: a reader that read
    // past the header would find it, one that waited for more would hang.
    ASSERT_EQ(::write(p[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    const int spare = ::dup(p[0]);
    ft::result<ft::reader> rd = ft::reader::open(kavro::unique_fd(p[0]));
    ASSERT_TRUE(rd.ok()) << rd.error().message;
    EXPECT_EQ(rd->header().size, d);
    EXPECT_EQ(rd->records_read(), 0u);
    EXPECT_EQ(rd->end(), ft::end_reason::reading);
    EXPECT_EQ(rd->end_message(), "stream still being read");
    bytes rest(s.size());
    ASSERT_EQ(::read(spare, rest.data(), rest.size()), static_cast<ssize_t>(s.size() - d));
    ::close(spare);
    ::close(p[1]);

    test_support::temp_dir dir;
    put_file(dir / "f.ft", s);
    const int fd = ::open((dir / "f.ft").c_str(), O_RDONLY);
    ft::result<ft::reader> f = ft::reader::open(kavro::unique_fd(fd));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(d));
  }
}

TEST(FtioOpen, ADescriptorIsTakenOverAlsoWhenOpenFails) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const ft::result<ft::reader> rd = ft::reader::open(kavro::unique_fd(fd));
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error().kind, ft::error_kind::bad_header);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  const ft::result<ft::reader> bad = ft::reader::open(kavro::unique_fd(-1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ft::error_kind::io);
  EXPECT_EQ(bad.error().message, "read(): Bad file descriptor");

  // A reader moved from leaves the descriptor to the one moved to.
  test_support::temp_dir dir;
  put_file(dir / "m.ft", stream_of(random_records(64, 5, 10)));
  const int mfd = ::open((dir / "m.ft").c_str(), O_RDONLY);
  {
    ft::result<ft::reader> m = ft::reader::open(kavro::unique_fd(mfd));
    ASSERT_TRUE(m.ok());
    ft::reader moved = std::move(m).value();
    EXPECT_EQ(moved.next_batch(100).count, 5u);
    EXPECT_NE(::fcntl(mfd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(mfd, F_GETFD), -1);
}

// A read that fails after the header: the end is read_error, and end_message()
// gives the system's reason. (A directory put in the stream's place makes read()
// fail with EISDIR.)
TEST(FtioOpen, AReadErrorAmongTheRecordsIsAnEndReason) {
  test_support::temp_dir dir;
  const auto recs = random_records(64, 100, 11);
  for (int level : {0, 6}) {
    for (bool ahead : {true, false}) {
      SCOPED_TRACE(testing::Message() << "z" << level << (ahead ? " ahead" : " here"));
      put_file(dir / "e.ft", stream_of(recs, 5, ft::byte_order::little, level));
      const int fd = ::open((dir / "e.ft").c_str(), O_RDONLY);
      ft::read_options o;
      o.inflate_ahead = ahead;
      ft::result<ft::reader> rd = ft::reader::open(kavro::unique_fd(fd), o);
      ASSERT_TRUE(rd.ok());
      const int d = ::open(KAVRO_SOURCE_DIR, O_RDONLY | O_DIRECTORY);
      ASSERT_EQ(::dup2(d, fd), fd);
      ::close(d);
      EXPECT_EQ(rd->next_batch(10).count, 0u);
      EXPECT_EQ(rd->end(), ft::end_reason::read_error);
      EXPECT_EQ(rd->end_message(), "read error on the input: Is a directory");
      EXPECT_EQ(rd->next_batch(10).count, 0u);
    }
  }
}

// Stream-version-1 records are converted a batch at a time: many batches, each
// record where it belongs.
TEST(FtioOpen, StreamVersion1ConvertedInBatches) {
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big" : "little");
    const read_result r = read_bytes(v1_stream(5000, be));
    ASSERT_TRUE(r.opened) << r.open_error.message;
    EXPECT_EQ(r.end, ft::end_reason::eof);
    ASSERT_EQ(r.recs.size(), 5000u);
    for (std::uint32_t i = 0; i < 5000; ++i) {
      ASSERT_EQ(r.recs[i].size(), 64u);
      EXPECT_EQ(u32_at(r.recs[i], 0), 1600000000 + i);
      EXPECT_EQ(u32_at(r.recs[i], 16), 0x0A000000 + i);
    }
  }
}

TEST(FtioOpen, EveryEndReasonIsDescribedInOneLine) {
  using e = ft::end_reason;
  for (e r : {e::reading, e::eof, e::truncated_record, e::corrupt_compressed, e::truncated_compressed, e::trailing_data,
              e::read_error, e::count_mismatch, e::shrank, e::out_of_memory}) {
    const std::string d = ft::describe(r);
    EXPECT_FALSE(d.empty());
    EXPECT_EQ(d.find('\n'), std::string::npos);
    EXPECT_NE(d, "unknown end of stream");
  }
}

}  // namespace
