#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <memory>

namespace quorvia {

// What a store's opener tells its contexts: asked from a context or any of its parents, with an
// empty default where nobody told it.
template <class T>
const T& toldToContext(const ManagedObjectContext* context, const char* key)
{
    static const T none;
    for (; context; context = context->parentContext().get())
        if (auto found = context->associatedObject(key))
            return *static_cast<const T*>(found.get());
    return none;
}

template <class T>
void tellContext(ManagedObjectContext& context, const char* key, const std::shared_ptr<const T>& value)
{
    context.setAssociatedObject(key, std::const_pointer_cast<T>(value));
}

}  // namespace quorvia
