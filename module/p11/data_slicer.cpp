#include "p11/data_slicer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace useal {
namespace KEYSTRAND_TRAMBLE_INTERNAL {

DataSlicer::~DataSlicer() = default;

CK_RV DataSlicer::Append(const uint8_t* bytes, uint32_t n) {
    if (n == 0)
        return CKR_OK;
    if (!bytes)
        return CKR_ARGUMENTS_BAD;
    const uint64_t pending = Pending();
    const uint64_t capacity = m_buffer.size();
    if (pending + n > UINT32_MAX)
        return CKR_HOST_MEMORY;
    if (m_end + uint64_t{n} > capacity) {
        if (pending + n <= capacity) {
            // Room enough once the consumed bytes are dropped from the front.
            std::memmove(m_buffer.data(), m_buffer.data() + m_read, static_cast<size_t>(pending));
        } else {
            SecureBytes grown;
            try {
                grown.resize(static_cast<size_t>(pending + n));
            } catch (const std::bad_alloc&) {
                return CKR_HOST_MEMORY;
            }
            std::copy_n(m_buffer.data() + m_read, static_cast<size_t>(pending), grown.data());
            m_buffer.swap(grown);
        }
        m_read = 0;
        m_end = static_cast<uint32_t>(pending);
    }
    std::memmove(m_buffer.data() + m_end, bytes, n);
    m_end += n;
    return CKR_OK;
}

const uint8_t* DataSlicer::Peek(uint32_t n, uint32_t reserve) const {
    return Pending() >= uint64_t{n} + reserve ? Data() : nullptr;
}

const uint8_t* DataSlicer::GetBlocks(uint32_t blockSize, uint32_t* length, uint32_t reserve) const {
    if (!length)
        return nullptr;
    *length = 0;
    if (blockSize == 0 || Pending() < uint64_t{blockSize} + reserve)
        return nullptr;
    const uint32_t usable = Pending() - reserve;
    *length = usable - usable % blockSize;
    return Data();
}

void DataSlicer::Consume(uint32_t n) {
    m_read += std::min(n, Pending());
}

void DataSlicer::Clear() {
    SecureBytes().swap(m_buffer);
    m_read = 0;
    m_end = 0;
}

void DataSlicer::Swap(DataSlicer& other) {
    m_buffer.swap(other.m_buffer);
    std::swap(m_read, other.m_read);
    std::swap(m_end, other.m_end);
}

} // namespace KEYSTRAND_TRAMBLE_INTERNAL

void CMechanismHolder::CopyFrom(const CK_MECHANISM* source, CK_RV* result) {
    CK_RV rv = CKR_OK;
    Clear();
    if (source) {
        if (!source->pParameter && source->ulParameterLen != 0) {
            rv = CKR_ARGUMENTS_BAD;
        } else {
            const auto* bytes = static_cast<const uint8_t*>(source->pParameter);
            try {
                m_parameter.assign(bytes, bytes + source->ulParameterLen);
                m_type = source->mechanism;
            } catch (const std::bad_alloc&) {
                Clear();
                rv = CKR_HOST_MEMORY;
            }
        }
    }
    if (result)
        *result = rv;
}

CK_RV CMechanismHolder::Assign(const CMechanismHolder& source) {
    if (&source == this)
        return CKR_OK;
    CMechanismHolder copy;
    try {
        copy.m_parameter = source.m_parameter;
    } catch (const std::bad_alloc&) {
        Clear();
        return CKR_HOST_MEMORY;
    }
    copy.m_type = source.m_type;
    Swap(copy);
    return CKR_OK;
}

void CMechanismHolder::Swap(CMechanismHolder& other) {
    std::swap(m_type, other.m_type);
    m_parameter.swap(other.m_parameter);
}

void CMechanismHolder::Clear() {
    m_type = 0;
    Bytes().swap(m_parameter);
    m_view = {};
}

const CK_MECHANISM* CMechanismHolder::Get() {
    m_view.mechanism = m_type;
    m_view.pParameter = m_parameter.empty() ? nullptr : m_parameter.data();
    m_view.ulParameterLen = static_cast<CK_ULONG>(m_parameter.size());
    return &m_view;
}

} // namespace useal
