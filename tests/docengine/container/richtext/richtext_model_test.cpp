// Seeded random edits of a rich-text state checked against a naive model: a vector of
// characters and anchors whose styles are found by scanning.
#include <gtest/gtest.h>

#include <random>

#include "docengine/container/richtext/richtext_state_codec.h"
#include "docengine/columnar/primitives.h"
#include "richtext_test_util.h"

namespace velkor::docengine {
namespace {

using namespace richtext_test;

// One entity of the model, a character or an anchor. A character has no style, and its type means
// nothing. An anchor leaves the id at its default, so ids may be compared between characters only.
struct Atom {
  std::string utf8;  // empty for an anchor
  IdFull id;
  SharedStyleOp style;
  AnchorType type = AnchorType::Start;
  bool anchor() const { return utf8.empty(); }
};

// An anchor has length in the Entity kind alone. For characters the UTF-16 length follows from the
// UTF-8 size: four bytes stand for a surrogate pair. Event falls under the default and counts like
// Unicode.
std::uint64_t unit_len(const Atom& a, IndexKind kind) {
  if (a.anchor()) return kind == IndexKind::Entity ? 1 : 0;
  switch (kind) {
    case IndexKind::Bytes: return a.utf8.size();
    case IndexKind::Utf16: return a.utf8.size() == 4 ? 2 : 1;
    default: return 1;
  }
}

// Takes the length of a character from its first byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
// The byte must be a lead byte, so callers start at zero and step by the result. The cast keeps
// bytes from 0x80 up from comparing as negative.
std::size_t utf8_len(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// The index in the vector is the entity position, so the model needs no index structure; lengths,
// positions and styles are found by walking from the front.
class Model {
 public:
  std::vector<Atom> atoms;

  std::size_t chars() const {
    return static_cast<std::size_t>(std::count_if(atoms.begin(), atoms.end(), [](const Atom& a) { return !a.anchor(); }));
  }
  std::string text() const {
    std::string out;
    for (const Atom& a : atoms) out += a.utf8;
    return out;
  }
  std::uint64_t len(IndexKind kind) const {
    std::uint64_t n = 0;
    for (const Atom& a : atoms) n += unit_len(a, kind);
    return n;
  }
  // Atom index of character c; atoms.size() for c == chars().
  std::size_t atom_of_char(std::size_t c) const {
    // The count goes down just at characters, because the anchor test comes first. In a, Start, b
    // with c = 1 the a uses up the count, the anchor is skipped and b at index 2 is returned.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (!atoms[i].anchor() && c-- == 0) return i;
    }
    return atoms.size();
  }
  // The place before character c counted in kind.
  std::uint64_t pos_of_char(std::size_t c, IndexKind kind) const {
    std::uint64_t n = 0;
    // Anchors in front of the character are walked over too, and add to the sum when the kind is
    // Entity.
    const std::size_t end = atom_of_char(c);
    for (std::size_t i = 0; i < end; ++i) n += unit_len(atoms[i], kind);
    return n;
  }
  // Finds where text typed before character c must go. It begins right behind the previous
  // character and passes anchors while the styles ask for it, stopping at the next character or at
  // the first anchor that may not be passed.
  std::size_t insert_position(std::size_t c) const {
    std::size_t p = c == 0 ? 0 : atom_of_char(c - 1) + 1;
    while (p < atoms.size() && atoms[p].anchor()) {
      const StyleOp& s = *atoms[p].style;
      // A style with a null or false value is switched off, and typed text must not be drawn into
      // it.
      const bool off = s.value.is_null() || (s.value.get<bool>() != nullptr && !*s.value.get<bool>());
      // Passing an End puts the text outside, so that needs a style that does not expand after.
      // Passing a Start puts it inside, so that needs one that expands before and is on. With
      // neither flag, text after b in a, Start, b, End goes from 3 to 4.
      const bool pass = atoms[p].type == AnchorType::End ? !s.info.expand_after() : s.info.expand_before() && !off;
      if (!pass) break;
      ++p;
    }
    return p;
  }
  std::vector<Styles> char_styles() const {
    std::vector<Styles> out;
    // Holds the styles whose Start has been passed and whose End has not.
    std::vector<SharedStyleOp> open;
    for (const Atom& a : atoms) {
      if (!a.anchor()) {
        Styles s;
        for (const SharedStyleOp& o : open) s.add(o);
        out.push_back(std::move(s));
      } else if (a.type == AnchorType::Start) {
        open.push_back(a.style);
      } else {
        // Removes by pointer, so both anchors of a mark must share one op object; an equal copy
        // would leave the style open.
        std::erase(open, a.style);
      }
    }
    return out;
  }
};

std::vector<Styles> state_char_styles(RichtextState& s) {
  std::vector<Styles> out;
  s.iter_with_styles([&](std::string_view text, const Styles& styles) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Skips UTF-8 continuation bytes, which leaves one entry per character. The result then does
      // not depend on how the text is cut into chunks.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(styles);
    }
  });
  return out;
}

// Entity stands last so that a draw from the first four kinds leaves it out, as insert does.
const IndexKind kKinds[] = {IndexKind::Bytes, IndexKind::Unicode, IndexKind::Utf16, IndexKind::Event,
                            IndexKind::Entity};
// The characters take one to four UTF-8 bytes, so positions in bytes, UTF-16 units and characters
// drift apart.
const char* const kChars[] = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z"};

// Runs the same random edits on the state and on the model and compares them after each step.
// Edits must reach both sides before the next comparison, and the draws share one generator, so an
// added or moved draw changes the rest of the run.
class ModelRun {
 public:
  // Runs without marks keep texts unstyled, where big diffs rebuild the tree.
  ModelRun(std::uint32_t seed, bool with_marks)
      : rng_(seed), state_(ContainerIdx{}, style_config()), with_marks_(with_marks) {}

  // A bound of zero gives 0 without a draw, which avoids a remainder by zero.
  std::uint64_t rand(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string random_text(std::size_t n, std::vector<std::string>& chars) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      chars.emplace_back(kChars[rand(6)]);
      out += chars.back();
    }
    return out;
  }

  // Reserves n ids in a row and returns the first. Counters run per peer, while the Lamport time
  // is shared, so later ids are higher whichever peer makes them. A run of 3 at counter 4 leaves 7
  // for the next.
  IdFull next_id(PeerID peer, std::uint32_t n) {
    Counter& c = counters_[peer];
    const IdFull id{peer, lamport_, c};
    c += static_cast<Counter>(n);
    lamport_ += n;
    return id;
  }

  SharedStyleOp random_style(PeerID peer) {
    const char* keys[] = {"bold", "italic", "link"};
    const SorvValue values[] = {SorvValue::boolean(true), SorvValue::boolean(false), SorvValue::null(),
                                SorvValue::string("x")};
    const std::uint8_t infos[] = {0, 2, 4, 6};
    // A mark uses two ids, one for each anchor.
    const IdFull id = next_id(peer, 2);
    // The draws stand inside a braced list, which is evaluated from left to right, so a seed gives
    // the same style with any compiler.
    return std::make_shared<const StyleOp>(StyleOp{id.lamport, peer, id.counter, InternalString(keys[rand(3)]),
                                                   values[rand(4)], TextStyleInfo::from_byte(infos[rand(4)])});
  }

  void insert() {
    const std::size_t c = rand(model_.chars() + 1);
    const IndexKind kind = kKinds[rand(4)];
    // The state is asked in a random unit and the model by character number; both must come to the
    // same entity position.
    const auto [pos, cursor] = state_.find_insert_position(model_.pos_of_char(c, kind), kind);
    const std::size_t p = model_.insert_position(c);
    ASSERT_EQ(pos, p) << "char " << c << " kind " << static_cast<int>(kind);
    std::vector<std::string> chars;
    const std::string text = random_text(1 + rand(3), chars);
    const PeerID peer = 1 + rand(3);
    const IdFull id = next_id(peer, static_cast<std::uint32_t>(chars.size()));
    // Text goes in through the direct call or through a local op, and both have to lead to the
    // same state.
    if (rand(2) == 0) {
      state_.insert_text_at_entity_index(pos, buf_.add(text), id);
    } else {
      state_.apply_local_op(id, InnerListOp::InsertText{buf_.add(text), 0, static_cast<std::uint32_t>(chars.size()),
                                                        static_cast<std::uint32_t>(pos)});
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
      // A chunk stores the id of its first character alone; the model writes out the id of each
      // one.
      const IdFull ci{id.peer, id.lamport + static_cast<Lamport>(i), id.counter + static_cast<Counter>(i)};
      model_.atoms.insert(model_.atoms.begin() + static_cast<std::ptrdiff_t>(p + i), Atom{chars[i], ci, {}, {}});
    }
  }

  void delete_chars() {
    const std::size_t n = model_.chars();
    if (n == 0) return;
    const std::size_t c0 = rand(n);
    // Takes one to six characters; c1 is one past the last.
    const std::size_t c1 = c0 + 1 + rand(std::min<std::size_t>(n - c0, 6));
    const IndexKind kind = kKinds[rand(5)];
    std::uint64_t pos = model_.pos_of_char(c0, kind);
    std::uint64_t len = model_.pos_of_char(c1, kind) - pos;
    if (kind == IndexKind::Entity) {
      // Entity ranges start at the character and end after the last one.
      pos = model_.atom_of_char(c0);
      // Counting up to the next character would take in the anchors between it and the last
      // deleted one, so the end is set right behind the last character.
      len = model_.atom_of_char(c1 - 1) + 1 - pos;
    }
    const std::vector<EntityRangeInfo> got = state_.convert_index(pos, len, kind);
    // Works out by hand which ranges the conversion should return: runs of characters without
    // anchors, so that deleting text leaves the marks in place.
    std::vector<EntityRangeInfo> want;
    for (std::size_t e = model_.atom_of_char(c0); e <= model_.atom_of_char(c1 - 1); ++e) {
      const Atom& a = model_.atoms[e];
      if (a.anchor()) continue;
      // A character joins the run before it if it is the very next entity, has the same peer and
      // has the next counter. A run from counter 5 with length 2 is continued by counter 7.
      if (!want.empty() && want.back().entity_end == e && want.back().id.peer == a.id.peer &&
          want.back().id.counter + static_cast<Counter>(want.back().event_len) == a.id.counter) {
        ++want.back().entity_end;
        ++want.back().event_len;
      } else {
        want.push_back(EntityRangeInfo{a.id.id(), e, e + 1, 1});
      }
    }
    ASSERT_EQ(got, want) << "kind " << static_cast<int>(kind);
    // Works from the back, so that removing a range does not move the ones still to come.
    for (auto it = want.rbegin(); it != want.rend(); ++it) {
      const std::uint64_t n_del = it->entity_end - it->entity_start;
      if (rand(2) == 0) {
        state_.drain_by_entity_index(it->entity_start, n_del);
      } else {
        // A backward delete names its last entity and a negative length: the range 4..6 becomes
        // position 5 with -2.
        const auto back = static_cast<std::int64_t>(it->entity_end - 1);
        state_.apply_local_op(next_id(1, 1), InnerListOp::Delete{it->id, DeleteSpan{back, -static_cast<std::int64_t>(n_del)}});
      }
      model_.atoms.erase(model_.atoms.begin() + static_cast<std::ptrdiff_t>(it->entity_start),
                         model_.atoms.begin() + static_cast<std::ptrdiff_t>(it->entity_end));
    }
  }

  void mark() {
    // Marking a tree without chunks is a fault, so texts without characters are left out.
    if (model_.chars() == 0) return;
    const std::size_t n = model_.atoms.size();
    const std::size_t start = rand(n + 1);
    // The end may equal the start or the length, so empty ranges and marks up to the end of the
    // text occur.
    const std::size_t end = start + rand(n - start + 1);
    const PeerID peer = 1 + rand(3);
    SharedStyleOp style = random_style(peer);
    if (rand(2) == 0) {
      state_.mark(start, end, style);
    } else {
      state_.apply_local_op(IdFull{peer, style->lamport, style->cnt},
                            InnerListOp::StyleStart{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                                    style->key, style->value, style->info});
      // The op builds its own StyleOp: take it from its Start anchor.
      std::size_t e = 0;
      state_.for_each_chunk([&](const RichtextStateChunk& c) {
        // After the op the entity at start is the new Start anchor. The running sum of chunk
        // lengths gives the entity position of each chunk.
        if (e == start && c.style() != nullptr) style = c.style()->style;
        e += c.len();
      });
    }
    // The End goes in first, so that start is still right for the second insert. For an empty
    // range this also puts the Start in front of the End.
    model_.atoms.insert(model_.atoms.begin() + static_cast<std::ptrdiff_t>(end), Atom{"", {}, style, AnchorType::End});
    model_.atoms.insert(model_.atoms.begin() + static_cast<std::ptrdiff_t>(start), Atom{"", {}, style, AnchorType::Start});
  }

  void unmark() {
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < model_.atoms.size(); ++i) {
      if (model_.atoms[i].anchor() && model_.atoms[i].type == AnchorType::End) ends.push_back(i);
    }
    if (ends.empty()) return;
    const std::size_t e = ends[rand(ends.size())];
    const SharedStyleOp style = model_.atoms[e].style;
    // The End is removed while its Start is still there, which is the removal that ends a style.
    // The loop below then removes the Start, so no half mark is left in the model.
    state_.drain_by_entity_index(e, 1);
    model_.atoms.erase(model_.atoms.begin() + static_cast<std::ptrdiff_t>(e));
    for (std::size_t i = 0; i < model_.atoms.size(); ++i) {
      // With the End gone, the anchor holding the same op is the Start. Its index is looked up
      // afresh because the removal may have moved it.
      if (model_.atoms[i].anchor() && model_.atoms[i].style == style) {
        state_.drain_by_entity_index(i, 1);
        model_.atoms.erase(model_.atoms.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }

  // A random diff over the model; returns the model it leads to.
  RawTextDeltaRope random_diff(std::vector<Atom>& out, bool big) {
    RawTextDeltaRope d;
    const std::vector<Atom>& old = model_.atoms;
    std::size_t pos = 0;
    // The style whose Start is in the diff and whose End is still to come; there is one at most.
    SharedStyleOp open;
    const auto insert_text = [&] {
      std::vector<std::string> chars;
      const std::string text = random_text(big ? 1 : 1 + rand(3), chars);
      // Alternating peers keep the one-character inserts of a big diff apart.
      const IdFull id = next_id(100 + (big ? out.size() % 2 : rand(2)), static_cast<std::uint32_t>(chars.size()));
      // The diff and the expected atoms are built side by side, so whatever is pushed here must be
      // added to out as well.
      d.push_insert(TextChunk::make(buf_.add(text), id));
      for (std::size_t i = 0; i < chars.size(); ++i) {
        out.push_back(Atom{chars[i], {id.peer, id.lamport + static_cast<Lamport>(i), id.counter + static_cast<Counter>(i)}, {}, {}});
      }
    };
    // About 300 one-character inserts: rebuilding pays for texts of 16 to 127 nodes.
    const int steps = big ? 450 : 1 + static_cast<int>(rand(6));
    for (int step = 0; step < steps; ++step) {
      // A big diff retains in about one step of three and inserts in the others, with no deletes
      // or anchors. In a small one a retain or delete that finds nothing to act on turns into an
      // insert.
      const std::uint64_t r = big ? (rand(3) == 0 ? 0 : 2) : rand(5);
      if (r == 0 && pos < old.size()) {
        // A retain counts entities, so it may run across anchors, and they are copied along with
        // the characters.
        const std::size_t n = 1 + rand(std::min<std::size_t>(old.size() - pos, 5));
        d.push_retain(n);
        out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(pos), old.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
      } else if (r == 1 && pos < old.size() && !old[pos].anchor()) {
        // The run ends at the next anchor or after three characters, so a delete never removes an
        // anchor and marks stay in pairs.
        std::size_t run = 0;
        while (pos + run < old.size() && !old[pos + run].anchor() && run < 3) ++run;
        const std::size_t n = 1 + rand(run);
        d.push_delete(n);
        // Deleted atoms are passed over and not copied to out.
        pos += n;
      } else if (r == 3 && !big && with_marks_) {
        if (open) {
          d.push_insert(StyleAnchor{open, AnchorType::End});
          out.push_back(Atom{"", {}, open, AnchorType::End});
          open.reset();
        } else {
          open = random_style(100);
          d.push_insert(StyleAnchor{open, AnchorType::Start});
          out.push_back(Atom{"", {}, open, AnchorType::Start});
        }
      } else {
        insert_text();
      }
    }
    // A style left open gets its End here, before the untouched rest of the old text.
    if (open) {
      d.push_insert(StyleAnchor{open, AnchorType::End});
      out.push_back(Atom{"", {}, open, AnchorType::End});
    }
    out.insert(out.end(), old.begin() + static_cast<std::ptrdiff_t>(pos), old.end());
    return d;
  }

  // Applies one diff in three ways, to a stored copy, to a loaded copy and to the state itself
  // with an event delta. The copies come from the encoded bytes, so the codec takes part in the
  // check as well.
  void diff_round(bool big) {
    Bytes bytes;
    encode_richtext_state(state_, bytes);
    ByteView in(bytes);
    const ByteView text = *read_byte_string(in);
    const SorvValue value = SorvValue::string(std::string(as_text(text)));
    const Bytes state_part(in.begin(), in.end());
    auto stored = decode_richtext_state(ContainerIdx{}, style_config(), value, state_part);
    auto loaded = decode_richtext_state(ContainerIdx{}, style_config(), value, state_part);
    ASSERT_TRUE(stored && loaded);
    loaded->load();
    std::vector<Atom> next;
    const RawTextDeltaRope d = random_diff(next, big);
    // The old text has to be kept before the model moves on, since the event delta is replayed on
    // it.
    const std::string old_text = model_.text();
    stored->apply_diff(d);
    loaded->apply_diff(d);
    // The state must be changed after the copies were decoded, or they would already contain the
    // diff.
    const TextDeltaRope ev = state_.apply_diff_and_convert(d);
    model_.atoms = std::move(next);
    // The event delta turns the old text into the new one.
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < old_text.size();) {
      const std::size_t n = utf8_len(old_text[i]);
      chars.push_back(old_text.substr(i, n));
      i += n;
    }
    // The place in the text being changed, counted in characters. For "abc" with r1 i'X'd1 it
    // moves to 1, X goes in and it becomes 2, then b is erased and "aXc" is left.
    std::size_t at = 0;
    BTreeIter it = ev.tree().iter();
    while (const TextDeltaItem* item = ev.tree().iter_next(it)) {
      if (const auto* r = item->as_retain()) {
        at += r->len;
        continue;
      }
      const auto& rep = *item->as_replace();
      const std::string_view ins = rep.value.as_str();
      std::vector<std::string> new_chars;
      for (std::size_t i = 0; i < ins.size();) {
        const std::size_t n = utf8_len(ins[i]);
        new_chars.emplace_back(ins.substr(i, n));
        i += n;
      }
      chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(at), new_chars.begin(), new_chars.end());
      at += new_chars.size();
      // Erasing past the end would be undefined, so a delta that deletes too much has to stop
      // here.
      ASSERT_LE(at + rep.delete_len, chars.size());
      chars.erase(chars.begin() + static_cast<std::ptrdiff_t>(at), chars.begin() + static_cast<std::ptrdiff_t>(at + rep.delete_len));
    }
    std::string applied;
    for (const std::string& c : chars) applied += c;
    ASSERT_EQ(applied, model_.text());
    for (RichtextState* s : {&*stored, &*loaded}) {
      ASSERT_EQ(s->to_string(), model_.text());
      check_styles(*s);
    }
  }

  // Compares character by character and not chunk by chunk, so two states cut into different
  // chunks can still match.
  void check_styles(RichtextState& s) {
    const std::vector<Styles> want = model_.char_styles();
    const std::vector<Styles> got = state_char_styles(s);
    // Has to come before the loop, which uses one index for both vectors.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(style_map_eq(got[i], want[i])) << "char " << i << ": " << got[i].debug_string() << " vs "
                                                 << want[i].debug_string();
    }
  }

  void check() {
    for (const IndexKind k : kKinds) ASSERT_EQ(state_.len(k), model_.len(k)) << static_cast<int>(k);
    ASSERT_EQ(state_.to_string(), model_.text());
    ASSERT_EQ(state_.len_entity(), model_.atoms.size());
    // Checking the tree of a state that is still in its stored form is skipped.
    if (state_.is_loaded()) state_.tree().check_invariants();
    check_styles(state_);
    const std::size_t c = rand(model_.chars() + 1);
    for (const IndexKind k : kKinds) {
      // Anchors at a character border give it several entity positions, so the way there and back
      // is tested for the other kinds.
      if (k == IndexKind::Entity) continue;
      ASSERT_EQ(state_.unicode_to_kind(c, k), model_.pos_of_char(c, k));
      // The inverse of the line before: the position of character c must lead back to c.
      ASSERT_EQ(state_.find_pos_by_kind(model_.pos_of_char(c, k), k), c);
    }
  }

  void round_trip() {
    Bytes a;
    encode_richtext_state(state_, a);
    ByteView in(a);
    const ByteView text = *read_byte_string(in);
    auto decoded = decode_richtext_state(ContainerIdx{}, style_config(), SorvValue::string(std::string(as_text(text))),
                                         Bytes(in.begin(), in.end()));
    // The result is dereferenced below, so a failed decode has to end the function.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    Bytes b;
    encode_richtext_state(*decoded, b);
    // Equal bytes after decoding and encoding show that the stored form is stable, not just equal
    // in meaning.
    ASSERT_EQ(a, b);
    ASSERT_EQ(decoded->to_string(), model_.text());
    check_styles(*decoded);
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // Out of 100 draws 40 insert, 22 delete, 13 mark, 5 unmark, 15 apply a small diff and 5 may
      // apply a big one.
      const std::uint64_t r = rand(100);
      if (r < 40) {
        insert();
      } else if (r < 62) {
        delete_chars();
      } else if (r < 75) {
        // Without marks this step changes nothing, and the checks below still run.
        if (with_marks_) mark();
      } else if (r < 80) {
        unmark();
      } else if (r < 95) {
        diff_round(false);
      } else {
        const bool marked = std::any_of(model_.atoms.begin(), model_.atoms.end(), [](const Atom& a) { return a.anchor(); });
        // Big diffs only on short texts, so the run stays quick.
        diff_round(model_.atoms.size() >= 20 && model_.atoms.size() < 120 && (!marked || rand(2) == 0));
      }
      // A fatal assertion leaves just the function it stands in, so the run has to ask for it
      // here; otherwise it would go on with a state and a model that no longer agree.
      if (::testing::Test::HasFatalFailure()) return;
      check();
      if (::testing::Test::HasFatalFailure()) return;
      if (step % 10 == 0) round_trip();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  std::mt19937 rng_;
  // Keeps the text handed to the state for as long as the run lasts.
  TextBuffer buf_;
  RichtextState state_;
  Model model_;
  // The next free counter of each peer; a peer seen for the first time starts at 0.
  std::unordered_map<PeerID, Counter> counters_;
  Lamport lamport_ = 0;
  bool with_marks_;
};

constexpr std::uint32_t kSeeds = 24;

TEST(RichtextModel, RandomEditsMatchTheNaiveModel) {
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    // Adds the seed to any failure message, which is enough to repeat the run.
    SCOPED_TRACE(seed);
    // Seeds divisible by three run without marks, 8 of the 24.
    ModelRun run(seed, seed % 3 != 0);
    run.run(150);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velkor::docengine
