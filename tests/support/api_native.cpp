// The suite linked straight against the library.
#include "tests/support/api.hpp"

namespace pq {

const Api& api() {
    static const Api table = {_add,  _compact, _count, _decrypt, _encrypt, _extract, _fetch,
                              _insert, _name,  _numb,  _remove,  _set,     _size};
    return table;
}

}  // namespace pq
