// Lexing throughput on a large generated source: reads every token, as the parser would, and
// reports megabytes per second.
//   LexerBench [megabytes] [rounds]
#include "Vorn/Lexer.h"
#include "Vorn/TimeTrace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace Vorn;

// Code in the shape of ordinary scripts: locals, calls, tables, strings, numbers, comments and
// interpolations, with names that keep growing so the name table sees new entries throughout.
static std::string generateSource(size_t bytes)
{
    std::string source;
    source.reserve(bytes + 512);

    for (unsigned int i = 0; source.size() < bytes; ++i)
    {
        std::string n = std::to_string(i % 5000);
        source += "-- function number " + n + "\n";
        source += "local function compute" + n + "(value: number, items: {string}): number\n";
        source += "    local total = 0x1F + 3.25e-2 * value // 7\n";
        source += "    for index, item in ipairs(items) do\n";
        source += "        if item ~= \"skip\\n\" and #item >= 2 then\n";
        source += "            total += index .. `{item}:{index}` == 'x' and 1 or 2\n";
        source += "        end\n";
        source += "    end\n";
        source += "    local record = { name = [[long\nstring]], count" + n + " = total, [1] = nil }\n";
        source += "    --[==[ block\n comment ]==]\n";
        source += "    return record.count" + n + " ^ 2 - total\n";
        source += "end\n\n";
    }

    return source;
}

int main(int argc, char** argv)
{
    size_t megabytes = argc > 1 ? strtoul(argv[1], nullptr, 10) : 32;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (megabytes == 0 || rounds <= 0)
    {
        fprintf(stderr, "usage: %s [megabytes] [rounds]\n", argv[0]);
        return 1;
    }

    std::string source = generateSource(megabytes << 20);

    double best = 0;
    size_t tokens = 0;

    for (int round = 0; round < rounds; ++round)
    {
        // A fresh table per round, as each compiled file gets its own.
        Allocator allocator;
        AstNameTable names(allocator);
        Lexer lexer(source.data(), source.size(), names);
        lexer.setSkipComments(true);

        double start = TimeTrace::getClock();
        tokens = 0;
        while (lexer.next().type != Lexeme::Eof)
            ++tokens;
        double elapsed = TimeTrace::getClock() - start;

        double throughput = double(source.size()) / (1024.0 * 1024.0) / elapsed;
        if (throughput > best)
            best = throughput;
    }

    printf("lexed %.1f MB, %zu tokens per round, best of %d rounds: %.1f MB/s\n", double(source.size()) / (1024.0 * 1024.0), tokens, rounds, best);
    return 0;
}
