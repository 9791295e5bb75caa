#pragma once

#include "Vorn/Allocator.h"
#include "Vorn/Lexer.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Vorn
{

// The parser's tokens. A small source is read by a lexer on the parser's thread. A large one is read by a lexer on a
// thread of its own, which runs ahead of the parser and hands the tokens over in chunks; the parser sees the same
// tokens either way, comments included, and this class answers for the lexer's state at each of them.
class LexemeSource
{
public:
    // Names the lexer enters while it runs ahead are copied into an arena of its own, which the parser's arena takes
    // over once the lexer is done.
    LexemeSource(const char* buffer, std::size_t bufferSize, AstNameTable& names, Allocator& arena, Position startPosition);
    ~LexemeSource();

    LexemeSource(const LexemeSource&) = delete;
    LexemeSource& operator=(const LexemeSource&) = delete;

    void setSkipComments(bool skip);

    const Lexeme& current() const
    {
        return *currentLexeme;
    }

    const Location& previousLocation() const
    {
        return ahead ? prevLocation : lexer.previousLocation();
    }

    const Lexeme& next();

    const Lexeme& next(bool skipComments, bool updatePrevLocation)
    {
        if (!ahead)
            return lexer.next(skipComments, updatePrevLocation);

        return nextHandedOver(skipComments, updatePrevLocation);
    }

    // The token after the current one, comments stepped over as next() would.
    Lexeme lookahead();

    std::optional<Lexer::BraceType> peekBraceStackTop() const;

private:
    static constexpr size_t kCacheLine = 64;
    static constexpr size_t kChunkLexemes = 1024;
    // Tokens are handed over in batches, each with one atomic store.
    static constexpr size_t kBatchLexemes = 128;
    static_assert(kChunkLexemes % kBatchLexemes == 0, "a batch lies in one chunk");

    struct alignas(kCacheLine) Chunk
    {
        Lexeme lexemes[kChunkLexemes];
        // the top of the lexer's brace stack after each token, kNoBrace when empty
        uint8_t braceTops[kChunkLexemes];
        Chunk* next = nullptr;
    };

    // Where the next token to read lies: its number from the first token, and the chunk that holds the token before
    // it (or the first chunk).
    struct Cursor
    {
        Chunk* chunk = nullptr;
        size_t index = 0;
    };

    const Lexeme& nextHandedOver(bool skipComments, bool updatePrevLocation);
    bool lexingAhead();
    bool atEnd() const;
    void startLexer();
    void stopLexer();
    void restoreNames();
    void releaseChunks();

    // The parser's side. Moves the cursor over one token, once handed over, and gives the chunk that holds it; the
    // chunk left behind is given back to the lexer when release is set.
    const Chunk* step(Cursor& cursor, bool release);
    void giveBack(Chunk* chunk);
    void waitFor(size_t index);

    // The lexer's side. handOver is false once the parser no longer wants tokens.
    void runLexer();
    bool handOver(const Lexeme& lexeme);
    bool handOverBatch();
    void publish();
    Chunk* takeChunk();

    // The parser and the lexer running ahead each write state of their own on lines of their own, which the other
    // does not read.
    AstNameTable& names;
    Allocator& arena;
    bool ahead;
    const Lexeme* currentLexeme;
    bool skipComments = false;

    // the parser's side of a lexer running ahead
    alignas(kCacheLine) Lexeme lexeme;
    uint8_t currentBraceTop;
    bool started = false;
    Location prevLocation;
    Cursor cursor;
    size_t readable = 0; // tokens known to be handed over

    // the lexer's side, and the lexer itself
    alignas(kCacheLine) Chunk* writeChunk = nullptr;
    size_t written = 0;
    Lexer lexer;
    Lexeme staged[kBatchLexemes];
    uint8_t stagedBraceTops[kBatchLexemes];

    alignas(kCacheLine) std::atomic<size_t> handedOver{0};
    alignas(kCacheLine) std::atomic<bool> parserWaiting{false};
    std::mutex lock;
    std::condition_variable lexerWakes;
    std::condition_variable parserWakes;
    std::vector<Chunk*> freeChunks;   // under lock
    size_t chunksInUse = 0;           // under lock
    bool lexerWaiting = false;        // under lock
    bool stopped = false;             // under lock
    bool finished = false;            // under lock; no token follows those handed over
    std::exception_ptr failure;       // under lock

    Allocator nameArena;
    std::optional<SharedNameTable> sharedNames;
    Allocator* previousNameArena = nullptr;
    std::thread thread;
};

} // namespace Vorn
