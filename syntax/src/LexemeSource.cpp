#include "Vorn/LexemeSource.h"

#include "Vorn/Common.h"

#include <algorithm>
#include <system_error>

// Below this size a source is lexed on the parser's thread: starting a thread would cost more than it saves.
VORN_FASTINTVARIABLE(VornLexAheadMinBytes, 256 << 10)

namespace Vorn
{

static constexpr uint8_t kNoBrace = 0xff;
// The lexer runs at most this many chunks ahead of the parser, unless the parser waits for a token further on; once
// stopped there, it goes on when half of them are free again.
static constexpr size_t kMaxChunksAhead = 8;
// How often the parser looks for a token again before it sleeps until the lexer wakes it.
static constexpr int kSpinsBeforeSleep = 1000;

static uint8_t encodeBraceTop(std::optional<Lexer::BraceType> top)
{
    return top ? uint8_t(*top) : kNoBrace;
}

// A large source, and a second core for the lexer to run on: on one core the two threads would only take turns.
static bool worthLexingAhead(size_t bufferSize)
{
    return bufferSize >= size_t(std::max(FInt::VornLexAheadMinBytes.value, 0)) && std::thread::hardware_concurrency() != 1;
}

LexemeSource::LexemeSource(const char* buffer, size_t bufferSize, AstNameTable& names, Allocator& arena, Position startPosition)
    : names(names)
    , arena(arena)
    , ahead(worthLexingAhead(bufferSize))
    , currentLexeme(nullptr)
    , lexeme(Location(startPosition, startPosition), Lexeme::Eof)
    , currentBraceTop(kNoBrace)
    , lexer(buffer, bufferSize, names, startPosition)
{
    currentLexeme = ahead ? &lexeme : &lexer.current();
}

LexemeSource::~LexemeSource()
{
    stopLexer();
}

void LexemeSource::setSkipComments(bool skip)
{
    skipComments = skip;
    if (!ahead)
        lexer.setSkipComments(skip);
}

const Lexeme& LexemeSource::next()
{
    return next(skipComments, true);
}

std::optional<Lexer::BraceType> LexemeSource::peekBraceStackTop() const
{
    if (!ahead)
        return lexer.peekBraceStackTop();

    if (currentBraceTop == kNoBrace)
        return std::nullopt;
    return Lexer::BraceType(currentBraceTop);
}

static bool isSkippedComment(Lexeme::Type type)
{
    return type == Lexeme::Comment || type == Lexeme::LongComment;
}

bool LexemeSource::lexingAhead()
{
    if (ahead && !started)
        startLexer();
    return ahead;
}

// The end of input, once read, comes again and again, as from a lexer on the parser's thread.
bool LexemeSource::atEnd() const
{
    return lexeme.type == Lexeme::Eof && cursor.index > 0;
}

const Lexeme& LexemeSource::nextHandedOver(bool skip, bool updatePrevLocation)
{
    if (!lexingAhead())
        return lexer.next(skip, updatePrevLocation);

    if (updatePrevLocation)
        prevLocation = lexeme.location;

    while (!atEnd())
    {
        const Chunk* chunk = step(cursor, /* release= */ true);
        size_t slot = (cursor.index - 1) % kChunkLexemes;
        lexeme = chunk->lexemes[slot];
        currentBraceTop = chunk->braceTops[slot];

        if (!(skip && isSkippedComment(lexeme.type)))
            break;
    }

    return lexeme;
}

Lexeme LexemeSource::lookahead()
{
    if (!lexingAhead())
        return lexer.lookahead();

    if (atEnd())
        return lexeme;

    Cursor probe = cursor;
    for (;;)
    {
        const Chunk* chunk = step(probe, /* release= */ false);
        const Lexeme& result = chunk->lexemes[(probe.index - 1) % kChunkLexemes];

        if (!(skipComments && isSkippedComment(result.type)))
            return result;
    }
}

void LexemeSource::startLexer()
{
    started = true;

    sharedNames.emplace(names);
    previousNameArena = &names.setArena(nameArena);

    writeChunk = takeChunk();
    cursor.chunk = writeChunk;

    try
    {
        thread = std::thread([this] { runLexer(); });
    }
    catch (const std::system_error&)
    {
        // no thread to be had: the lexer here reads from the start, as it would have without one
        restoreNames();
        ahead = false;
        currentLexeme = &lexer.current();
        lexer.setSkipComments(skipComments);
    }
}

void LexemeSource::restoreNames()
{
    sharedNames.reset();
    names.setArena(*previousNameArena);
}

void LexemeSource::stopLexer()
{
    if (!thread.joinable())
    {
        releaseChunks();
        return;
    }

    {
        std::lock_guard<std::mutex> guard(lock);
        stopped = true;
    }
    lexerWakes.notify_one();
    thread.join();

    restoreNames();
    arena.adopt(nameArena);
    releaseChunks();
}

void LexemeSource::releaseChunks()
{
    for (Chunk* chunk : freeChunks)
        delete chunk;
    freeChunks.clear();

    // the chunks not yet given back are linked from the parser's cursor on
    for (Chunk* chunk = cursor.chunk; chunk;)
    {
        Chunk* next = chunk->next;
        delete chunk;
        chunk = next;
    }
    cursor.chunk = nullptr;
}

const LexemeSource::Chunk* LexemeSource::step(Cursor& at, bool release)
{
    waitFor(at.index);

    // a token at the start of a chunk past the first lies in the chunk after the cursor's, which the lexer linked
    // before it handed the token over
    if (at.index > 0 && at.index % kChunkLexemes == 0)
    {
        Chunk* done = at.chunk;
        at.chunk = done->next;

        if (release)
            giveBack(done);
    }

    at.index++;
    return at.chunk;
}

void LexemeSource::giveBack(Chunk* chunk)
{
    chunk->next = nullptr;

    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        freeChunks.push_back(chunk);
        chunksInUse--;
        wake = lexerWaiting && chunksInUse <= kMaxChunksAhead / 2;
    }

    if (wake)
        lexerWakes.notify_one();
}

void LexemeSource::waitFor(size_t index)
{
    if (index < readable)
        return;

    for (int spin = 0; spin < kSpinsBeforeSleep; ++spin)
    {
        readable = handedOver.load(std::memory_order_acquire);
        if (index < readable)
            return;
    }

    std::unique_lock<std::mutex> guard(lock);
    parserWaiting.store(true);

    // a lexer held back for room goes on while the parser looks further ahead than the room it left
    if (lexerWaiting)
        lexerWakes.notify_one();

    while ((readable = handedOver.load()) <= index && !finished)
        parserWakes.wait(guard);

    parserWaiting.store(false);

    if (index < readable)
        return;

    VORN_ASSERT(failure);
    std::rethrow_exception(failure);
}

void LexemeSource::runLexer()
{
    try
    {
        for (;;)
        {
            const Lexeme& read = lexer.next(/* skipComments= */ false, /* updatePrevLocation= */ false);
            if (!handOver(read))
                break;

            if (read.type == Lexeme::Eof)
                break;
        }
    }
    catch (...)
    {
        std::lock_guard<std::mutex> guard(lock);
        failure = std::current_exception();
    }

    publish();

    {
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    }
    parserWakes.notify_one();
}

bool LexemeSource::handOver(const Lexeme& read)
{
    size_t slot = written % kBatchLexemes;
    staged[slot] = read;
    stagedBraceTops[slot] = encodeBraceTop(lexer.peekBraceStackTop());
    written++;

    if (slot + 1 == kBatchLexemes || read.type == Lexeme::Eof)
        return handOverBatch();

    return true;
}

// A batch is gathered apart and copied into its chunk at once: the copy writes whole cache lines, which spares
// reading each line back from the parser's core first.
bool LexemeSource::handOverBatch()
{
    size_t count = (written - 1) % kBatchLexemes + 1;
    size_t first = written - count;

    if (first > 0 && first % kChunkLexemes == 0)
    {
        Chunk* chunk = takeChunk();
        if (!chunk)
            return false;

        writeChunk->next = chunk;
        writeChunk = chunk;
    }

    size_t slot = first % kChunkLexemes;
    std::copy(staged, staged + count, writeChunk->lexemes + slot);
    std::copy(stagedBraceTops, stagedBraceTops + count, writeChunk->braceTops + slot);

    publish();
    return true;
}

void LexemeSource::publish()
{
    handedOver.store(written);

    if (parserWaiting.load())
    {
        // taking the lock orders the wake after the parser's check, which it makes holding the lock
        std::lock_guard<std::mutex> guard(lock);
        parserWakes.notify_one();
    }
}

LexemeSource::Chunk* LexemeSource::takeChunk()
{
    std::unique_lock<std::mutex> guard(lock);

    if (chunksInUse >= kMaxChunksAhead && !parserWaiting.load())
    {
        lexerWaiting = true;
        while (chunksInUse > kMaxChunksAhead / 2 && !parserWaiting.load() && !stopped)
            lexerWakes.wait(guard);
        lexerWaiting = false;
    }

    if (stopped)
        return nullptr;

    chunksInUse++;

    if (freeChunks.empty())
        return new Chunk;

    Chunk* chunk = freeChunks.back();
    freeChunks.pop_back();
    return chunk;
}

} // namespace Vorn
