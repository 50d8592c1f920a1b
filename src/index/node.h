// node: one index block in memory, a cursor on one of its entries, and the
// list cell that links it into the index's path from the root.
//
// The entry operations here use the NDX entry shape (a 4-byte key count,
// then entries of key_entry_size bytes: child block, record number, key);
// the B-tree code reads and writes entries through its node layout instead,
// so that other block formats share the same algorithms.
//
// The area holds at least the block; the B-tree may reserve room beyond it
// (an insertion briefly shifts one entry past the last that fits). Only the
// first block-size bytes ever go to or come from the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zeldbf/fields.h"
#include "zeldbf/frame.h"

namespace zel {

class node : public SOMObject {
    ZEL_CLASS_DECL(node)
public:
    static constexpr int32_t kDefaultAreaSize = 512;

    // Default initialisation: a 512-byte area.
    node();
    // Storage only; call nodeNew_with_size.
    explicit node(som_uninit_t);
    ~node() override;

    virtual void set_pos(Environment* ev, int32_t position);
    virtual void set_key_entry_size(Environment* ev, int32_t size);
    virtual int32_t pos_up(Environment* ev);
    virtual int32_t pos_down(Environment* ev);
    virtual int32_t get_pos(Environment* ev);
    virtual void set_record_number(Environment* ev, int32_t block);
    virtual int32_t get_record_number(Environment* ev);
    virtual int32_t get_lower_level(Environment* ev);
    virtual void set_lower_level(Environment* ev, int32_t block);
    virtual int32_t get_keys_in_this_node(Environment* ev);
    virtual void set_keys_in_this_node(Environment* ev, int16_t count);
    // Copies the key length given with set_key_value_length (8 when never
    // set) into the current entry's key field.
    virtual void set_key_value(Environment* ev, const unsigned char* key);
    virtual unsigned char* get_key_value(Environment* ev);
    virtual void set_node_list(Environment* ev, list* cell);
    virtual list* get_node_list(Environment* ev);
    virtual void set_key_rec_number(Environment* ev, int32_t record);
    virtual int32_t get_key_rec_number(Environment* ev);
    // Copies area_size bytes from `bytes` into the area.
    virtual void set_node_area(Environment* ev, const unsigned char* bytes);
    virtual unsigned char* get_node_area(Environment* ev);
    // Initializer: an area of `size` bytes.
    virtual void nodeNew_with_size(Environment* ev, void* ctrl, int32_t size);

    // ---- used by the index classes ---------------------------------------------
    void set_key_value_length(int32_t length) { key_value_length_ = length; }
    // Makes the allocation at least `capacity` bytes (zero-filled growth);
    // false when memory is short. area_size does not change.
    bool reserve(size_t capacity);
    int32_t area_size() const { return area_size_; }
    size_t capacity() const { return capacity_; }
    unsigned char* area() { return area_; }
    const unsigned char* area() const { return area_; }
    int32_t pos() const { return pos_; }
    void pos(int32_t p) { pos_ = p; }
    int32_t block() const { return record_number_; }
    void block(int32_t b) { record_number_ = b; }

private:
    unsigned char* entry();
    void allocate(int32_t size);

    list* node_list_ = nullptr;
    int32_t pos_ = 0;
    int32_t area_size_ = 0;
    int32_t key_entry_size_ = 0;
    int32_t record_number_ = 0;
    unsigned char* area_ = nullptr;
    size_t capacity_ = 0;
    int32_t key_value_length_ = 8;
};
ZEL_CLASS_EXTERN_INTERNAL(node);

}  // namespace zel
