// Nelvar value vectors: shared, reference-counted arrays of 64-bit floats.
// Leaf values, edge values, node results and channel payloads are all Vectors.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace nelvar {

// Invariant: once a Vector is shared (copied), nobody writes into the array.
// Writers go through `make_mut()`, which copies the array first when another
// Vector still refers to it.  A default-constructed Vector is empty and holds
// no array at all.
class Vector {
public:
    Vector() = default;
    explicit Vector(std::size_t n, double fill = 0.0)
        : data_(std::make_shared<std::vector<double>>(n, fill)) {}
    Vector(std::vector<double> values)  // NOLINT: implicit on purpose, a value conversion
        : data_(std::make_shared<std::vector<double>>(std::move(values))) {}
    Vector(std::initializer_list<double> values)
        : data_(std::make_shared<std::vector<double>>(values)) {}

    std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const double* data() const noexcept { return data_ ? data_->data() : nullptr; }
    double operator[](std::size_t i) const noexcept { return (*data_)[i]; }
    const double* begin() const noexcept { return data(); }
    const double* end() const noexcept { return data() + size(); }

    // The elements as a plain vector (a copy).
    std::vector<double> to_std() const { return data_ ? *data_ : std::vector<double>{}; }

    // True when another Vector shares the array.
    bool is_shared() const noexcept { return data_ && data_.use_count() > 1; }

    // Mutable access; copies the array first when it is shared.
    std::vector<double>& make_mut() {
        if (!data_) {
            data_ = std::make_shared<std::vector<double>>();
        } else if (data_.use_count() > 1) {
            data_ = std::make_shared<std::vector<double>>(*data_);
        }
        return *data_;
    }

    friend bool operator==(const Vector& a, const Vector& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i])) return false;
        return true;
    }

private:
    std::shared_ptr<std::vector<double>> data_;
};

}  // namespace nelvar
