// Errors as exceptions, protected execution, and the growth of stacks and frame arrays.
// Calls, coroutines and protected calls with handlers come with a later issue.
#pragma once

#include "lstate.h"

#include <exception>

#define LUAI_MAXSTACK (1 << 26)

class lua_exception : public std::exception
{
public:
    lua_exception(lua_State* L, int status)
        : L(L)
        , status(status)
    {
    }

    const char* what() const throw() override;

    int getStatus() const
    {
        return status;
    }

private:
    lua_State* L;
    int status;
};

typedef void (*Pfunc)(lua_State* L, void* ud);

[[noreturn]] void luaD_throw(lua_State* L, int errcode);
int luaD_rawrunprotected(lua_State* L, Pfunc f, void* ud);

void luaD_reallocstack(lua_State* L, int newsize, int fornewci);
void luaD_growstack(lua_State* L, int n);
void luaD_reallocCI(lua_State* L, int newsize);
